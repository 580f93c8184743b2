# The two commands of the README. Both install what is missing first.
.PHONY: run test

JOBS := $(shell nproc)

# Both builds compile with the same flags, so the compiler cache serves one from the other. The
# release links statically and does not stop on a compiler warning; the test build links the
# application's libraries as shared libraries and fails on any warning.
run:
	scripts/install-deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DBRENNIX_SHARED_LIBS=OFF -DBRENNIX_WARNINGS_AS_ERRORS=OFF
	cmake --build build/release --target brennix zelk
	build/release/bin/brennix $(ARGS)

test:
	scripts/install-deps
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DBRENNIX_SHARED_LIBS=ON -DBRENNIX_WARNINGS_AS_ERRORS=ON
	cmake --build build/test
	ctest --test-dir build/test --output-on-failure --no-tests=error -j$(JOBS) \
		|| { scripts/test-failure-summary; exit 1; }
