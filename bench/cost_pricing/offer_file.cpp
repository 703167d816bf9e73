// Compiled into this benchmark from the test support.
#include "../../tests/support/offer_file.cpp"
