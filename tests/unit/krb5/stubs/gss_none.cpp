// A library that loads but offers none of the Kerberos functions.
extern "C" __attribute__((visibility("default"))) int vellamar_not_kerberos() { return 0; }
