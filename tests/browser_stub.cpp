// The translation unit of browser_stub.h: vantrel_test_support compiles its moc output once for
// every test program.
#include "browser_stub.h"

#include "moc_browser_stub.cpp"
