# Entry points: `make demo` runs a demonstration resolution, `make test` runs the test suite.
# Both create their own virtual environment and build the extension first.
# PY selects the interpreter (pyenv's, when present): `make test PY=3.13`.

PY ?= 3.9
PYENV_PREFIX := $(shell pyenv prefix $(PY) 2>/dev/null)
BASE_PYTHON := $(if $(PYENV_PREFIX),$(PYENV_PREFIX)/bin/python$(PY),python3)
VENV ?= .venv/py$(PY)
VPY := $(VENV)/bin/python
TOOLS := scikit-build-core>=0.10 cmake ninja
PYTEST_ARGS ?=
# Extra pip options for the build, e.g. SKBUILD_ARGS=-Cbuild-dir=build/mine
SKBUILD_ARGS ?=

.PHONY: test demo build venv bench test-all format clean

$(VPY):
	$(BASE_PYTHON) -m venv $(VENV)
	$(VPY) -m pip install --quiet --upgrade pip

$(VENV)/.deps: pyproject.toml | $(VPY)
	$(VPY) -m pip install --quiet $(TOOLS) pytest hypothesis packaging
	touch $@

venv: $(VENV)/.deps

# Rebuilds incrementally in build/ (no build isolation: the tools live in the venv).
build: venv
	$(VPY) -m pip install --quiet --no-build-isolation --no-deps $(SKBUILD_ARGS) .

test: build
	$(VPY) -m pytest $(PYTEST_ARGS)

demo: build
	$(VPY) -m vantrel_master.demo $(ARGS)

bench: build
	$(VPY) benchmarks/run.py

test-all:
	@set -e; for v in 3.9 3.10 3.11 3.12 3.13; do \
	  if pyenv prefix $$v >/dev/null 2>&1; then $(MAKE) test PY=$$v; fi; done

format:
	clang-format -i native/*/*.hpp native/*/*.cpp

clean:
	rm -rf build .venv
