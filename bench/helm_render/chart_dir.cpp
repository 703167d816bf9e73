// The test-support chart folder reader, compiled into this benchmark.
#include "support/helm/chart_dir.cpp"
