// Compiled into this benchmark from the test support.
#include "../../tests/support/fake_price_lists.cpp"
