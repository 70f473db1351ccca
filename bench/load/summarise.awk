# Reduces the rounds of bench.sh's raw table (W, server, endpoint, conns,
# round, req/s, p99 ms, errors, CPU µs per request) to one row per cell: W,
# endpoint, conns, then the median req/s and p99 of tavrin and nginx, their
# summed errors, and their median CPU µs per request.
function median(list,    n, v, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++)
        for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) {
            t = v[j]; v[j] = v[j - 1]; v[j - 1] = t
        }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
{
    cell = $1 "\t" $3 "\t" $4
    cells[cell] = 1
    rps[cell, $2] = rps[cell, $2] " " $6
    p99[cell, $2] = p99[cell, $2] " " $7
    errors[cell, $2] += $8
    cpu[cell, $2] = cpu[cell, $2] " " $9
}
END {
    for (cell in cells)
        printf "%s\t%.0f\t%.0f\t%.2f\t%.2f\t%d\t%d\t%.1f\t%.1f\n", cell,
            median(rps[cell, "tavrin"]), median(rps[cell, "nginx"]),
            median(p99[cell, "tavrin"]), median(p99[cell, "nginx"]),
            errors[cell, "tavrin"], errors[cell, "nginx"],
            median(cpu[cell, "tavrin"]), median(cpu[cell, "nginx"])
}
