// SPDX-License-Identifier: Apache-2.0
// A shared library that is no effect module: it exports neither of the two entry points, so that
// the program's end-to-end tests can see how it refuses such a module.
extern "C" __attribute__((visibility("default"))) int LentoraTestNotAnEffect() { return 0; }
