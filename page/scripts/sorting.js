// Sortable tables: a button in each head cell marked data-sort orders the
// rows by that column (numbers biggest first, text from A; pressed again, the
// other way), the cell's aria-sort saying how. Rows are ordered by the
// values the core sent them with, rows without a value last; a live sort
// re-orders at most once a second, so rows do not jump under the pointer.
// Must never compute a figure to sort by.
// -- sorting ---------------------------------------------------------------------------------

const RESORT_MS = 1000;
const textOrder = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

// Makes a table's head sortable; `onSort` runs after each change of the order.
function makeSortable(table, onSort) {
  const state = { key: null, descending: false, order: null, sortedAt: -Infinity, heads: [] };
  table.classList.add("sortable");
  for (const th of table.tHead.querySelectorAll("th[data-sort]")) {
    const button = el("button", "sort");
    button.type = "button";
    button.append(...th.childNodes);
    th.append(button);
    state.heads.push(th);
    button.addEventListener("click", () => {
      sortBy(state, th.dataset.sort, state.key === th.dataset.sort ? !state.descending : th.dataset.sortText === undefined);
      onSort();
    });
  }
  return state;
}

function sortBy(state, key, descending) {
  state.key = key;
  state.descending = descending;
  state.order = null;
  for (const th of state.heads) {
    if (th.dataset.sort === key) th.setAttribute("aria-sort", descending ? "descending" : "ascending");
    else th.removeAttribute("aria-sort");
  }
}

function isMissing(value) {
  return value === null || value === undefined || (typeof value === "number" && !Number.isFinite(value));
}

function compareValues(a, b) {
  if (typeof a === "string" || typeof b === "string") return textOrder.compare(String(a), String(b));
  return a < b ? -1 : a > b ? 1 : 0;
}

// `items` in the state's order: `keyOf(item)` names a row, `valueOf(item,
// column)` gives what it sorts by. Between re-sorts, rows keep their places
// (new rows go last) and take their current values.
function sortedRows(state, items, keyOf, valueOf, now) {
  if (state.key === null) return items;
  const fresh = state.order === null || now - state.sortedAt >= RESORT_MS;
  if (!fresh) {
    const byKey = new Map(items.map((item) => [keyOf(item), item]));
    const kept = state.order.filter((key) => byKey.has(key)).map((key) => byKey.get(key));
    if (kept.length === state.order.length) {
      const placed = new Set(state.order);
      for (const item of items) if (!placed.has(keyOf(item))) kept.push(item);
      return kept;
    }
  }
  const sign = state.descending ? -1 : 1;
  const keyed = items.map((item, index) => ({ item, index, value: valueOf(item, state.key) }));
  keyed.sort((x, y) => {
    const missingX = isMissing(x.value), missingY = isMissing(y.value);
    if (missingX || missingY) return missingX === missingY ? x.index - y.index : missingX ? 1 : -1;
    return sign * compareValues(x.value, y.value) || x.index - y.index;
  });
  const sorted = keyed.map((entry) => entry.item);
  state.order = sorted.map(keyOf);
  state.sortedAt = now;
  return sorted;
}
