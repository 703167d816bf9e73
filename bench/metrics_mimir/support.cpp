// The child-process runner, the Prometheus peer and the Mimir stand-in of
// the tests (with the small HTTP server and client it uses), compiled into
// this benchmark (benchmarks link halcyra_core only, not the test support
// library).
#include "../../tests/support/backend_process.cpp"
#include "../../tests/support/http_client_beast.cpp"
#include "../../tests/support/mimir_stand_in.cpp"
#include "../../tests/support/mini_http_server.cpp"
#include "../../tests/support/prometheus_peer.cpp"
