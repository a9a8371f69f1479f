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

# scale.dat holds one block per fleet, in this order: the smaller fleet with
# a port per device, then on one port, then the larger fleet the same way.
set terminal pngcairo size 1400,500 font "sans,11"
set output out."/scale.png"
set multiplot layout 1,2 title "Devices polled from T threads: library against hand-written clients with the same sockets, a port per device and all on one port"
set xlabel "client threads"
set ylabel "exchanges per second"
set yrange [0:*]
set xrange [0:*]
set offsets 0, 0.5, 0, 0
set key top left Left reverse
set format y "%.0s%c"
do for [fleet = 0:1] {
    # The fleet's size, from the comment line that heads its block.
    devices = system(sprintf("awk '/^# [0-9]+ devices/ { n++; if (n == %d) print $2 }' %s/scale.dat", 2 * fleet + 1, data))
    set title sprintf("%s devices", devices)
    plot data."/scale.dat" index 2 * fleet + 1 using 1:2 with linespoints lw 2 pt 7 lc rgb "#d62728" title "library, one port", \
         data."/scale.dat" index 2 * fleet + 1 using 1:3 with linespoints lw 2 pt 5 dt 2 lc rgb "#ff9896" title "hand-written, one port", \
         data."/scale.dat" index 2 * fleet using 1:2 with linespoints lw 2 pt 7 lc rgb "#1f77b4" title "library, a port each", \
         data."/scale.dat" index 2 * fleet using 1:3 with linespoints lw 2 pt 5 dt 2 lc rgb "#aec7e8" title "hand-written, a port each"
}
unset multiplot
