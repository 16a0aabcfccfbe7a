// What bench/page_cost.py measures inside the page: long tasks (a
// PerformanceObserver), animation frames (a requestAnimationFrame loop) and
// click-to-update times; and, asked to, a hidden tab. Installed with
// add_init_script, so it runs in every document before the page's own script
// (and outside its Content-Security-Policy). Must never change the page: it
// observes, and only setHidden changes what the page sees.
(() => {
  const probe = { longTasks: [], frames: 0, observer: null, click: null };
  Object.defineProperty(window, "__pageCost", { value: probe });
  try {
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) probe.longTasks.push([entry.startTime, entry.duration]);
    }).observe({ type: "longtask", buffered: true });
    probe.observer = "longtask";
  } catch (error) {
    probe.observer = String(error);
  }
  // Paused while the tab is shown as hidden (a hidden tab gets no frames).
  let framing = true;
  const frame = () => { if (!framing) return; probe.frames += 1; requestAnimationFrame(frame); };
  requestAnimationFrame(frame);

  // A hidden tab, for a browser that reports every tab visible (headless
  // Chromium): document.hidden and visibilityState say so, with the event a
  // real switch fires. Only for --hidden runs; the browser itself goes on
  // giving the tab its timers and network, so this is the page's own share.
  probe.setHidden = (hidden) => {
    for (const [name, value] of [["hidden", hidden], ["visibilityState", hidden ? "hidden" : "visible"]]) {
      Object.defineProperty(document, name, { configurable: true, get: () => value });
    }
    if (!hidden && !framing) { framing = true; requestAnimationFrame(frame); }
    framing = !hidden;
    document.dispatchEvent(new Event("visibilitychange"));
  };

  // Click timing: arm() names the control, the click's time stamp starts the
  // clock, the first frame after the control matches `done` stops it.
  const channel = new MessageChannel();
  channel.port1.onmessage = () => { if (probe.click) probe.click.end = performance.now(); };
  probe.arm = (selector, done) => {
    const controls = Array.from(document.querySelectorAll(selector));
    const index = controls.findIndex((control) => !control.matches(done));
    if (index < 0) return -1;
    const control = controls[index];
    const click = { start: null, dom: null, end: null };
    probe.click = click;
    const took = () => {
      if (click.dom !== null || click.start === null || !control.matches(done)) return;
      click.dom = performance.now();
      observer.disconnect();
      requestAnimationFrame(() => channel.port2.postMessage(0));
    };
    const observer = new MutationObserver(took);
    observer.observe(control, { attributes: true, childList: true, subtree: true, characterData: true });
    const onClick = (event) => {
      if (event.target !== control && !control.contains(event.target)) return;
      window.removeEventListener("click", onClick, true);
      click.start = event.timeStamp;
      // After the page's own handlers, for an effect they apply at once.
      setTimeout(took, 0);
    };
    window.addEventListener("click", onClick, true);
    return index;
  };
  probe.sample = () => ({ now: performance.now(), frames: probe.frames, visibility: document.visibilityState,
                          seq: document.body ? document.body.dataset.seq || null : null });
})();
