// Compiled into this benchmark from the test support.
#include "../../tests/support/mini_http_server.cpp"
