# Requests/s and p99 latency against connections for both servers, /healthz
# and /query: one colour per worker count, tavrin solid, nginx dashed.
# Called by bench.sh with dir (holding plot-ENDPOINT-wW.dat: conns, tavrin
# rps, nginx rps, tavrin p99, nginx p99), out, workers and cores.
set terminal pngcairo size 1400,1000 font ",10"
set output out
set multiplot layout 2,2 title sprintf("tavrin vs nginx, %s-core machine (median of alternating rounds)", cores)
set logscale x 2
set xtics (16, 64, 256)
set xrange [12:340]
set grid
set key top left
set xlabel "connections"
n = words(workers)
file(e, i) = sprintf("%s/plot-%s-w%s.dat", dir, e, word(workers, i))

do for [e in "healthz query"] {
    set ylabel "requests/s"
    set yrange [0:*]
    set title sprintf("/%s throughput", e)
    plot for [i = 1:n] file(e, i) using 1:2 with linespoints lw 2 pt 7 lc i \
             title sprintf("tavrin W=%s", word(workers, i)), \
         for [i = 1:n] file(e, i) using 1:3 with linespoints lw 2 pt 5 dt 2 lc i \
             title sprintf("nginx W=%s", word(workers, i))
    set ylabel "p99 latency, ms"
    set title sprintf("/%s p99 latency", e)
    plot for [i = 1:n] file(e, i) using 1:4 with linespoints lw 2 pt 7 lc i \
             title sprintf("tavrin W=%s", word(workers, i)), \
         for [i = 1:n] file(e, i) using 1:5 with linespoints lw 2 pt 5 dt 2 lc i \
             title sprintf("nginx W=%s", word(workers, i))
}
unset multiplot
