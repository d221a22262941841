# SPDX-License-Identifier: MIT
# Time per call against answer size, from the data file that the benchmark writes
# (--plot-data): one line for the bare exchange, the library and each peer.
# gnuplot -e "data='performance.dat'; out='performance.png'" bench/plot.gp
set terminal pngcairo size 800,500 font ",10"
set output out
set logscale xy
set xlabel "answer size (MB)"
set ylabel "time per call (ms, median)"
set title "One call against a Manager on loopback"
set key left top
set grid
columns = system("head -1 " . data . " | awk -F'\"' '{print (NF-1)/2}'")
plot data using 1:2 with linespoints title "bare exchange", \
     data using 1:3 with linespoints lw 2 title "libquorix", \
     for [i=1:columns] data using 1:(column(3 + i)) with linespoints \
       title system("head -1 " . data . " | awk -F'\"' '{print $" . (2 * i) . "}'")
