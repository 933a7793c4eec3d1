// jemalloc's settings for the service, read by jemalloc when it starts (MALLOC_CONF still
// overrides them).
//
// glibc's malloc keeps what a burst of connections freed in its per-thread arenas: 5,000
// connections left the process at over 50 MB while 2 MB were in use. Here jemalloc's own
// background thread hands pages freed for about a second back to the system, so no worker and
// no request ever pays for it, and an idle process shrinks without needing traffic to do so.
extern "C" {
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
