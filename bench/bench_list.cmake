qxmsg_bench_peer(${bench_target} PkgConfig::GLIB GLib)
