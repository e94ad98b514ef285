# Sourced by the scripts that run sanitized builds (after they set $top): the
# sanitizers' run-time options, unless the caller gave its own.
#
# intercept_tls_get_addr=0: GCC 12's run-time tracks each module's dynamic TLS
# block through __tls_get_addr and, for a block that starts 16 bytes into a
# page, takes the 16 bytes before it for a header written by old glibc. Today's
# glibc allocates those blocks with malloc, so that "header" is the allocator's
# own chunk header: the leak check at exit then scans a made-up range and its
# tracer dies on SIGSEGV ("Tracer caught signal 11"). Window tests hit it when
# the GL driver, loaded with dlopen, gets such a block (seen in about one
# child in eight). Without the interception the blocks are still found: they are
# heap chunks reached from the thread's DTV.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$top/scripts/tsan-suppressions.txt}
