// The unit that carries the precompiled headers of the test build.
