qxmsg_bench_peer(${bench_target} PkgConfig::LIBEVENT libevent)
