// The loopback test server, compiled into this benchmark (benchmarks link
// halcyra_core only, not the test support library).
#include "../../tests/support/mini_http_server.cpp"
