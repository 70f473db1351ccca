# Requests/s and p99 latency against connections for both servers, /healthz
# and /query: one colour per worker count, tavrin solid, nginx dashed; below
# them the slow burst per worker count, both servers side by side.
# Called by bench.sh with dir (holding plot-ENDPOINT-wW.dat: conns, tavrin
# rps, nginx rps, tavrin p99, nginx p99; and burst.dat: W, tavrin and nginx
# KB per query in flight, tavrin and nginx last answer ms), out, workers,
# cores, burst (queries per burst) and deadline (ms).
set terminal pngcairo size 1400,1500 font ",10"
set output out
set multiplot layout 3,2 title sprintf("tavrin vs nginx, %s-core machine (median of alternating rounds)", cores)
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

burstFile = sprintf("%s/burst.dat", dir)
unset logscale x
set xrange [*:*]
set xtics autofreq
set yrange [0:*]
set xlabel "workers W"
set key top right
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set offsets 0, 0, graph 0.1, 0
set title sprintf("%s slow queries: resident memory per query in flight", burst)
set ylabel "KB"
plot burstFile using 2:xtic(1) title "tavrin" lc 1, "" using 3 title "nginx" lc 2
set title sprintf("%s slow queries: last answer", burst)
set ylabel "ms"
plot burstFile using 4:xtic(1) title "tavrin" lc 1, "" using 5 title "nginx" lc 2, \
     deadline with lines dt 3 lw 2 lc "black" title sprintf("deadline %d ms", deadline)
unset multiplot
