# The plots of docs/performance.md, from the columns tools/performance_report.py writes.
#   gnuplot -e "results='DIR'; images='DIR'; tick=5; burst_target=670; stray_bytes=2000; stray_baud=57600;
#               site_target=1.25" tools/performance_plots.gp
# tools/performance_report.py passes the run's own tick, stray bytes and baud, and the targets.
set terminal pngcairo size 800,480 font "DejaVu Sans,10"
set grid
set key top left

# Latency against the rate: blocks 0 (tick 5 ms) and 1 (tick 1 ms) of latency.dat.
set output images.'/latency.png'
set title "From a record's last byte until operation 5 shows it"
set xlabel "Line rate (baud)"
set ylabel "Latency / the record's line time"
set logscale xy
set xtics ("9600" 9600, "19200" 19200, "38400" 38400, "57600" 57600)
set xrange [8000:70000]
set key bottom right
set yrange [0.0001:20]
plot results.'/latency.dat' index 0 using 1:3 with linespoints lw 2 pt 7 lc rgb "dark-violet" title "p99, tick 5 ms", \
     '' index 0 using 1:2 with linespoints dt 2 pt 6 lc rgb "dark-violet" title "median, tick 5 ms", \
     '' index 0 using 1:5 with lines lw 2 lc rgb "red" title "target: line time + tick (5 ms)", \
     '' index 1 using 1:3 with linespoints lw 2 pt 5 lc rgb "dark-green" title "p99, tick 1 ms", \
     '' index 1 using 1:2 with linespoints dt 2 pt 4 lc rgb "dark-green" title "median, tick 1 ms", \
     '' index 1 using 1:5 with lines dt 3 lc rgb "red" title "target: line time + tick (1 ms)"

# Idle CPU per instance against the instances: blocks 0 (tick 5 ms) and 1 (tick 1 ms).
set output images.'/idle.png'
set title "Quiet lines: CPU per instance beside the bare timed-wait floor"
set xlabel "Instances"
set ylabel "% of one core per instance"
set logscale xy
set xrange [0.8:320]
set yrange [0.01:20]
set xtics ("1" 1, "16" 16, "64" 64, "255" 255)
set key top right
plot results.'/idle.dat' index 0 using 1:2 with linespoints lw 2 pt 7 title "receive threads, tick 5 ms", \
     '' index 0 using 1:3 with linespoints dt 2 pt 6 title "floor, tick 5 ms", \
     '' index 1 using 1:2 with linespoints lw 2 pt 5 title "receive threads, tick 1 ms", \
     '' index 1 using 1:3 with linespoints dt 2 pt 4 title "floor, tick 1 ms"

# The noisy line before and after the drain: two bar charts side by side, from noisy.dat's
# columns (driver, latency ms, records drained per second, records in the burst). The burst's
# title takes its length from the data: 5000 records in the report, 500 by default.
set output images.'/noisy.png'
set terminal pngcairo size 900,420 font "DejaVu Sans,10"
unset logscale
set autoscale xy   # the ranges of the plots above would hide every count from stats
stats results.'/noisy.dat' using 4 nooutput
if (STATS_min == STATS_max) {
    burst_title = sprintf("A burst of %d records back to back", STATS_max)
} else {
    burst_title = sprintf("A burst of %d to %d records back to back", STATS_min, STATS_max)
}
set multiplot layout 1,2 title "The noisy line, before and after a pass drains every waiting frame"
set style fill solid 0.6 border -1
set boxwidth 0.5
set xrange [-0.6:1.6]
set xtics auto
unset xlabel
set key top right
set title sprintf("A record behind %d stray bytes (%d baud)", stray_bytes, stray_baud)
set ylabel "ms from its last byte until seen (max)"
set logscale y
set yrange [0.01:*]
plot results.'/noisy.dat' using 0:2:xtic(1) with boxes lc rgb "steelblue" notitle, \
     tick with lines lw 2 lc rgb "red" title sprintf("target: one tick (%d ms)", tick)
unset logscale y
set yrange [0:*]
set title burst_title
set ylabel "records drained per second"
plot results.'/noisy.dat' using 0:3:xtic(1) with boxes lc rgb "seagreen" notitle, \
     burst_target with lines lw 2 lc rgb "red" title sprintf("target: %d records/s", burst_target)
unset multiplot

# serve's CPU per panel against the panels of the site it runs, beside the ceiling the target
# sets from one panel's (site.dat: panels, % of a core per panel, ceiling).
set output images.'/site.png'
set terminal pngcairo size 800,480 font "DejaVu Sans,10"
set title "One serve running a whole site: serve's CPU per panel, every line streaming"
set xlabel "Panels in the site"
set ylabel "% of one core per panel"
set logscale x
unset logscale y
set xrange [0.8:80]
set yrange [0:*]
set xtics ("1" 1, "8" 8, "16" 16, "32" 32, "64" 64)
set key bottom left
plot results.'/site.dat' using 1:2 with linespoints lw 2 pt 7 lc rgb "dark-violet" title "serve", \
     '' using 1:3 with lines lw 2 lc rgb "red" title sprintf("target: %gx one panel's", site_target)
