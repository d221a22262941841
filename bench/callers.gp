# SPDX-License-Identifier: MIT
# Calls a second against the number of callers, against a Manager that answers after 20 ms,
# from the data file that the benchmark writes (--callers-data): one line for each way to call.
# gnuplot -e "data='callers.dat'; out='callers.png'" bench/callers.gp
set terminal pngcairo size 800,500 font ",10"
set output out
set logscale xy
set xlabel "callers (threads)"
set ylabel "calls a second"
set title "Many callers at once, a Manager answering after 20 ms"
set key left top
set grid
set xtics (1, 8, 64, 256)
columns = system("head -1 " . data . " | awk -F'\"' '{print (NF-1)/2}'")
plot for [i=1:columns] data using 1:(column(1 + i) > 0 ? column(1 + i) : 1/0) with linespoints \
       lw 2 title system("head -1 " . data . " | awk -F'\"' '{print $" . (2 * i) . "}'")
