# Reads bench/ab.sh's samples ("figure side run value", value in bytes/s; a
# run "r.k" is repeat k of round r, whose round value is the median of its
# repeats) and prints per figure each side's min / median / max in MB/s,
# the ratio new / base of the medians and the median of the per-round
# ratios ("paired").  A third side (json) is shown beside, with the ratio of
# each build's median to its median.  With -v md=FILE also a Markdown table.
function med(list,    n, i, j, t, v) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++)
        for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    if (n == 0) return -1
    lo = v[1]; hi = v[n]
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
function mmm(list,    m) { m = med(list); return sprintf("%.1f / %.1f / %.1f", lo / 1e6, m / 1e6, hi / 1e6) }
{
    split($3, rk, ".")
    key = $1 SUBSEP $2 SUBSEP rk[1]
    reps[key] = reps[key] " " $4
    if (!(($1, rk[1]) in seenround)) { seenround[$1, rk[1]] = 1; rounds[$1] = rounds[$1] " " rk[1] }
    if (!($1 in seen)) { seen[$1] = 1; figs[++nf] = $1 }
    sides[$1, $2] = 1
}
END {
    for (key in reps) {
        split(key, p, SUBSEP)
        v = med(reps[key]); at[key] = v
        vals[p[1], p[2]] = vals[p[1], p[2]] " " v
    }
    if (md != "") {
        print "| figure | base MB/s min / median / max | new MB/s min / median / max | new ÷ base | paired | ::json MB/s | base ÷ json | new ÷ json |" > md
        print "|---|---|---|---|---|---|---|---|" >> md
    }
    for (i = 1; i <= nf; i++) {
        f = figs[i]
        b = med(vals[f, "base"]); bt = mmm(vals[f, "base"])
        n = med(vals[f, "new"]); nt = mmm(vals[f, "new"])
        pl = ""
        split(rounds[f], rs, " ")
        for (k in rs) if ((f, "base", rs[k]) in at && (f, "new", rs[k]) in at)
            pl = pl " " at[f, "new", rs[k]] / at[f, "base", rs[k]]
        pr = med(pl)
        jt = "-"; bj = "-"; nj = "-"
        if ((f, "json") in sides) {
            j = med(vals[f, "json"]); jt = mmm(vals[f, "json"])
            bj = sprintf("%.3f", b / j); nj = sprintf("%.3f", n / j)
        }
        printf("%-16s base %-22s new %-22s new/base %.3f paired %.3f", f, bt, nt, n / b, pr)
        if (jt != "-") printf("  json %s  base/json %s new/json %s", jt, bj, nj)
        printf("\n")
        if (md != "")
            printf("| %s | %s | %s | %.3f | %.3f | %s | %s | %s |\n", f, bt, nt, n / b, pr, jt, bj, nj) >> md
    }
}
