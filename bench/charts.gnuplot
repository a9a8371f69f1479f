# The charts of BENCHMARKS.md, from the data files that round_trip and scale
# write. scripts/bench runs it as
#   gnuplot -e "data='DIR'; out='DIR'" bench/charts.gnuplot
# and it writes out/round_trip.png and out/scale.png.

set terminal pngcairo size 1500,500 font "sans,11"
set output out."/round_trip.png"
set multiplot layout 1,3 title "Round trip per call on loopback: distribution of the times of the library and of a hand-written client (same frames, alternating blocks)"
set grid
set key bottom right
set ylabel "fraction of calls at most this long"
set xlabel "time per call (us)"
set yrange [0:1]
# Up to the 99th percentile: the rare long ones would squeeze the rest.
plot_case(name) = data."/round_trip_".name.".dat"
cases = "3_small 65x1000 8187x1"
array label[3] = ["3 small items (2, 4 and 1 bytes)", "65 items of 1,000 bytes", "8,187 one-byte items (one full frame)"]
do for [i = 1:3] {
    c = word(cases, i)
    # A bare string variable is not taken as a title: it goes through sprintf.
    set title sprintf("%s", label[i])
    plot plot_case(c) every ::0::990 using 2:1 with lines lw 2 lc rgb "#1f77b4" title "hand-written", \
         plot_case(c) every ::0::990 using 3:1 with lines lw 2 lc rgb "#d62728" title "library", \
         plot_case(c) every ::0::990 using 4:1 with lines lw 1 dt 2 lc rgb "#7f7f7f" title "control (second hand-written)"
}
unset multiplot

set terminal pngcairo size 800,500 font "sans,11"
set output out."/scale.png"
set title "1,000 devices polled from T threads: library against hand-written clients"
set xlabel "client threads"
set ylabel "exchanges per second"
set yrange [0:*]
set xrange [0:*]
set offsets 0, 0.5, 0, 0
set key top left Left reverse
set format y "%.0s%c"
plot data."/scale.dat" using 1:2 with linespoints lw 2 pt 7 lc rgb "#d62728" title "library", \
     data."/scale.dat" using 1:3 with linespoints lw 2 pt 5 dt 2 lc rgb "#1f77b4" title "hand-written (raw sockets)"
