# The soak's timeline; draw-timeline sets `dir` (the data files) and `out`.
set terminal pngcairo size 1800,1150 font "DejaVu Sans,11" background rgb "white"
set output out
set datafile missing "NaN"
stats dir.'/answers.dat' using 1 nooutput
xmax = STATS_max
set xrange [0:xmax]
set multiplot
set lmargin at screen 0.07
set rmargin at screen 0.93

# --- truth, answers and faults -------------------------------------------------
set origin 0, 0.42
set size 1, 0.56
set tmargin at screen 0.96
set bmargin at screen 0.46
set title "Each node's true state (bar) and its service's answers (dots: OPTIONS/1.0, GET/1.1, HEAD/1.1, bursts from top to bottom); faults shaded" font ",13"
set yrange [0.45:3.62]
set ytics ("node 1" 1, "node 2" 2, "node 3" 3)
set format x ""
set grid xtics lc rgb "#DDDDDD"
set key at screen 0.5, 0.44 center top horizontal maxcols 5 font ",10" spacing 1.1 width 1 samplen 2
set label 1 "Faults: D desync, I isolated, K killed and back by IST, S wiped and back by SST, Q quorum lost (two killed, survivor bootstrapped), P SIGSTOP, C max\\_connections full, F socket file gone, V vellorin killed; darker until undone, lighter until every node is healthy" at screen 0.5, 0.37 center font ",10"
plot \
  dir.'/faults.dat' using (($2+$4)/2):1:2:4:($1-0.48):($1+0.48) with boxxyerror fs solid 0.18 noborder lc rgb "#FF9900" notitle, \
  dir.'/faults.dat' using (($2+$3)/2):1:2:3:($1-0.48):($1+0.48) with boxxyerror fs solid 0.30 noborder lc rgb "#FF9900" notitle, \
  dir.'/faults.dat' using (($2+$3)/2):($1+0.43):5 with labels font ",10:Bold" tc rgb "#A05000" notitle, \
  dir.'/truth.dat' using 2:($1+0.17):($3-$2):(0):4 with vectors nohead lw 9 lc rgb variable notitle, \
  dir.'/answers.dat' using 1:2:3 with points pt 7 ps 0.25 lc rgb variable notitle, \
  dir.'/marks.dat' using 1:($3==3 ? $2 : NaN) with points pt 6 ps 1.2 lc rgb "#1F77B4" title "503 in a healthy window, explained by the server", \
  dir.'/marks.dat' using 1:($3==2 ? $2 : NaN) with points pt 9 ps 2.5 lc rgb "#D62728" title "unexplained false 503", \
  dir.'/marks.dat' using 1:($3==1 ? $2 : NaN) with points pt 2 ps 3 lw 3 lc rgb "black" title "false 200 (or false 404)", \
  dir.'/marks.dat' using 1:($3==4 ? $2 : NaN) with points pt 4 ps 2 lw 2 lc rgb "#9467BD" title "malformed answer", \
  NaN with lines lw 9 lc rgb "#2CA02C" title "healthy / 200", \
  NaN with lines lw 9 lc rgb "#D62728" title "not healthy / 503", \
  NaN with lines lw 9 lc rgb "#202020" title "unreachable", \
  NaN with lines lw 9 lc rgb "#9467BD" title "server silent / no answer", \
  NaN with lines lw 9 lc rgb "#FF7F0E" title "404 DRAIN", \
  NaN with lines lw 9 lc rgb "#B0B0B0" title "unknown"
unset title
unset key
unset label 1

# --- the services' footprint ------------------------------------------------------
set tmargin at screen 0.34
set bmargin at screen 0.195
set yrange [*:*]
set ytics auto
set y2tics auto
set ylabel "RSS MiB" font ",10"
set y2label "descriptors" font ",10"
set key inside top right horizontal font ",10"
plot for [n=0:2] dir.'/resources.dat' index n using 1:2 with lines lw 2 title sprintf("vellorin %d RSS", n+1), \
     for [n=0:2] dir.'/resources.dat' index n using 1:3 axes x1y2 with steps lw 1 dt 2 title sprintf("vellorin %d descriptors", n+1)
unset y2tics
unset y2label

# --- the servers' connections and aborted counters -----------------------------------
set tmargin at screen 0.16
set bmargin at screen 0.05
set format x "%g"
set xlabel "minutes" font ",10"
set ylabel "server" font ",10"
set y2tics auto
set y2label "aborted (total)" font ",10"
plot for [n=0:2] dir.'/resources.dat' index n using 1:4 with steps lw 2 title sprintf("node %d Threads\\_connected", n+1), \
     for [n=0:2] dir.'/resources.dat' index n using 1:5 axes x1y2 with steps lw 1 dt 2 title sprintf("node %d Aborted\\_clients+connects", n+1)
unset multiplot
