// The unit that builds the suites' shared precompiled header.
