# velmaris-dashboard developer entry points.
#   make demo    run the demo dashboard (sets everything up first)
#   make test    build with warnings as errors and run the whole test suite
#   make bench   run the benchmarks
#   make sanitize-test  run the whole test suite against an ASan+UBSan build (.venv-asan)
#   make fuzz    long model-based binding run (>= 100,000 generated calls)
#   make valgrind  run scripts/stress.py under valgrind's memcheck
#   make lint    ruff over the Python sources, clang-format check over src/

VENV       ?= .venv
PY_BOOT    := $(shell scripts/find-python.sh)
VENV_PY    := $(VENV)/bin/python
PIP_FLAGS  ?= --disable-pip-version-check -q
# CI builds treat warnings as errors.
BUILD_FLAGS ?= --config-settings=cmake.define.VELMARIS_WERROR=ON --config-settings=build-dir=build/$(notdir $(VENV))

.PHONY: venv install install-runtime demo test bench format clean

$(VENV_PY):
	$(PY_BOOT) -m venv $(VENV)
	$(VENV_PY) -m pip install $(PIP_FLAGS) --upgrade pip

venv: $(VENV_PY)

# The package with its test tools; the demo needs only the package itself.
install: $(VENV_PY)
	$(VENV_PY) -m pip install $(PIP_FLAGS) $(BUILD_FLAGS) ".[test]"

install-runtime: $(VENV_PY)
	$(VENV_PY) -m pip install $(PIP_FLAGS) $(BUILD_FLAGS) .

demo: install-runtime
	$(VENV_PY) -m velmaris.dashboard $(DEMO_ARGS)

test: install
	$(VENV_PY) -m pytest $(PYTEST_ARGS)

bench: install
	$(VENV_PY) bench/run.py $(BENCH_ARGS)

.PHONY: sanitize-test fuzz valgrind

sanitize-test:
	scripts/sanitize-test.sh $(PYTEST_ARGS)

fuzz: install
	$(VENV_PY) bench/fuzz_binding.py $(FUZZ_ARGS)

valgrind: install
	VENV=$(VENV) scripts/valgrind-stress.sh $(STRESS_ARGS)

CXX_SOURCES = $(wildcard src/*/*.cpp src/*/*.hpp)

format:
	clang-format -i $(CXX_SOURCES)

.PHONY: lint
lint: install
	$(VENV_PY) -m ruff check .
	clang-format --dry-run --Werror $(CXX_SOURCES)

clean:
	rm -rf build $(VENV) dist
