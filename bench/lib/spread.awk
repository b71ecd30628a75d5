# Reads samples.txt ("figure side run value") and prints, per figure and
# side, the number of rounds and the min / median / max of the values (what
# report.awk's medians hide: how far the rounds spread).  Values above
# 100,000 are shown in millions ("M"): bytes, rows or lines per second.
# "median ÷ min" is how much slower than the median the slowest round of a
# rate was (goal: at most 1.5; "slow" marks a figure past it).
# With -v md=FILE also writes a Markdown table.
function sorted(list, v,    n, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++)
        for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n
}
function show(x) { return x >= 1e5 ? sprintf("%.1fM", x / 1e6) : x >= 100 ? sprintf("%.0f", x) : sprintf("%.3g", x) }
{
    k = $1 " " $2
    if (!(k in vals)) order[++nk] = k
    vals[k] = vals[k] " " $4
}
END {
    if (md != "") {
        print "| figure | side | rounds | min | median | max | max ÷ min | median ÷ min |" > md
        print "|---|---|---|---|---|---|---|---|" >> md
    }
    for (i = 1; i <= nk; i++) {
        k = order[i]
        n = sorted(vals[k], v)
        m = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
        split(k, fs, " ")
        slow = v[1] > 0 ? m / v[1] : 0
        printf("%-22s %-10s %3d  %9s %9s %9s  x%.2f  x%.2f%s\n", fs[1], fs[2], n, show(v[1]), show(m), show(v[n]),
               v[1] > 0 ? v[n] / v[1] : 0, slow, slow > 1.5 ? " slow" : "")
        if (md != "")
            printf("| %s | %s | %d | %s | %s | %s | %.2f | %.2f%s |\n", fs[1], fs[2], n, show(v[1]), show(m),
                   show(v[n]), v[1] > 0 ? v[n] / v[1] : 0, slow, slow > 1.5 ? " **slow**" : "") >> md
    }
}
