// The test PKI builder is shared source; this program compiles it once.
#include "tests/support/test_pki.cpp"
