# SPDX-License-Identifier: MIT
# Time per call and peak memory against answer size, from the data file that the benchmark writes
# (--plot-data), in two panels of one picture: time for the bare exchange, the library and each
# peer; peak memory for the library and each peer, beside the size of the answer itself.
# gnuplot -e "data='performance.dat'; out='performance.png'" bench/plot.gp
# The data's columns: MB, the times of the bare exchange, the library and the n peers, then the
# peaks of the library and the n peers; the header names the peers in quotes.
set terminal pngcairo size 800,950 font ",10"
set output out
peers = int(system("head -1 " . data . " | awk -F'\"' '{print (NF-1)/2}'"))
peer(i) = system("head -1 " . data . " | awk -F'\"' '{print $" . (2 * i) . "}'")
kb = 1.0 / 1024
set logscale xy
set xrange [0.5 * kb:100]
set xtics ("1 KB" kb, "10 KB" 10 * kb, "100 KB" 100 * kb, "1 MB" 1, "10 MB" 10, "100 MB" 100)
set mxtics 10
set xlabel "answer size"
set key left top
set grid
set multiplot layout 2,1

set title "One call against a Manager on loopback: time"
set ylabel "time per call (ms, median)"
plot data using 1:2 with linespoints lc 1 pt 1 title "bare exchange", \
     data using 1:3 with linespoints lc 2 pt 2 lw 2 title "libquorix", \
     for [i=1:peers] data using 1:(column(3 + i)) with linespoints lc 2 + i pt 2 + i \
       title peer(i)

set title "One call against a Manager on loopback: peak memory"
set ylabel "growth of the resident set over one call"
set ytics ("1 KB" kb, "10 KB" 10 * kb, "100 KB" 100 * kb, "1 MB" 1, "10 MB" 10, \
           "100 MB" 100, "1 GB" 1024)
set mytics 10
set yrange [kb:*]
plot data using 1:1 with lines lc rgb "#999999" dt 2 title "the answer itself", \
     data using 1:(column(4 + peers)) with linespoints lc 2 pt 2 lw 2 title "libquorix", \
     for [i=1:peers] data using 1:(column(4 + peers + i)) with linespoints lc 2 + i pt 2 + i \
       title peer(i)

unset multiplot
