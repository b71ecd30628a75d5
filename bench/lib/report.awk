# Reads samples.txt ("figure side run value") and prints one line per figure:
# both sides' medians, their ratio, the goal and whether it is met.  With
# -v md=FILE also writes the same as a Markdown table to FILE.
function median(key,    n, i, j, t, v) {
    n = split(vals[key], v, " ")
    for (i = 2; i <= n; i++)            # insertion sort, n is small
        for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    if (n == 0) return -1
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
function count(key,    v) { return split(vals[key], v, " ") }
function line(figure, left, lval, right, rval, ratio, op, goal, unit,    met, txt) {
    met = (op == ">=") ? (ratio >= goal) : (ratio <= goal)
    txt = sprintf("%-12s %-34s %-34s ratio %7.3f   goal %s %s   %s",
                  figure, left sprintf(" %.4g%s", lval, unit), right sprintf(" %.4g%s", rval, unit),
                  ratio, op, goal, met ? "met" : "NOT MET")
    print txt
    if (md != "")
        printf("| %s | %s: %.4g%s | %s: %.4g%s | %.3f | %s %s | %s |\n", figure, left, lval, unit,
               right, rval, unit, ratio, op == ">=" ? "≥" : "≤", goal, met ? "yes" : "**no**") >> md
}
{ vals[$1 " " $2] = vals[$1 " " $2] " " $4 }
END {
    if (md != "") {
        print "| figure | quarvel (median) | against (median) | ratio | goal | met |" > md
        print "|---|---|---|---|---|---|" >> md
    }
    for (c = 1; c <= 4; c *= 2) {
        a = median("cycle/" c " cycle"); b = median("cycle/" c " select1")
        if (a < 0 || b < 0) continue
        line("cycle/" c, "cycle", a, "3x SELECT 1", b, a / b, ">=", "0.90", " tps")
        ca[c] = a; cb[c] = b
    }
    f = median("cycle/1 floor")
    if (f > 0 && cb[1] > 0) {
        printf("%-12s %-34s %-34s ratio %7.3f   (no module: the most a cycle's SQL can reach)\n",
               "cycle/floor", sprintf("built-ins %.4g tps", f), sprintf("3x SELECT 1 %.4g tps", cb[1]), f / cb[1])
        if (md != "")
            printf("| cycle/floor (no module) | built-ins: %.4g tps | 3x SELECT 1: %.4g tps | %.3f | — | — |\n",
                   f, cb[1], f / cb[1]) >> md
    }
    a = median("parse quarvel"); j = median("parse jsonb"); k = median("parse json")
    if (a > 0) {
        line("parse/jsonb", "parse", a / 1e6, "::jsonb", j / 1e6, a / j, ">=", "3", " MB/s")
        line("parse/json", "parse", a / 1e6, "::json", k / 1e6, a / k, ">=", "0.5", " MB/s")
    }
    a = median("extract quarvel"); b = median("extract series")
    if (a > 0)
        line("extract", "\"extract\"()", a / 1e6, "generate_series", b / 1e6, a / b, ">=", "0.7", " M rows/s")
    a = median("append quarvel"); b = median("append length")
    if (a > 0)
        line("append", "genLexerStream", a / 1e6, "length", b / 1e6, a / b, ">=", "0.8", " M lines/s")
    a = median("memory rss"); b = median("memory arena")
    if (a > 0)
        line("memory", "RssAnon delta", a, "arena context", b, a, "<=", "56", " B/node")
    if (ca[1] > 0 && ca[4] > 0) {
        if (ca[2] > 0)
            printf("%-12s cycle %.3f, 3x SELECT 1 %.3f (2-to-1 rate ratios)\n", "scale-up/2",
                   ca[2] / ca[1], cb[2] / cb[1])
        line("scale-up", "cycle 4:1", ca[4] / ca[1], "3x SELECT 1 4:1", cb[4] / cb[1],
             (ca[4] / ca[1]) / (cb[4] / cb[1]), ">=", "0.9", "")
    }
    n = count("extract nodes")
    if (n) printf("(extract and memory over %d nodes; %d samples a side)\n", median("extract nodes"),
                  count("parse quarvel"))
}
