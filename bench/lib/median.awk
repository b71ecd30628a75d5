# The median of a figure's rounds, for the summaries of the benchmark
# scripts: sorted(list, v) splits a list of numbers (separated by blanks)
# into v, in ascending order, and returns their count; med(v, n) is the
# median of the n sorted values.
function sorted(list, v,    n, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++)
        for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n
}
function med(v, n) { return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }
