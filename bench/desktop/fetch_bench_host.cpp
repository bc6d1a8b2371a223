// The shell for fetch-bench.py, with the benchmark's page and files (fetch-www/, made by the
// benchmark) as its embedded web application; the page reports through "e2e_report".
#include "driven_shell.hpp"

namespace nalvo::assets {
const AssetTable& fetch_bench_www();
}

int main(int argc, char** argv) {
    return e2e::run_driven_shell(argc, argv, nalvo::assets::fetch_bench_www(), "e2e_report");
}
