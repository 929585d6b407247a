#include "tests/support/test_kdc.cpp"
