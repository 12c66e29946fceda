/* The eight classic studies as plain C loops: the reference the chart's studies are timed against.
 * Same formulas and the same order of operations as the page's code, NaN where a value is not yet
 * defined; each study allocates its outputs and makes one pass over the bars.
 *
 *   classics_loop IN OUT
 *
 * IN holds n, then the n highs, the n lows and the n closes (doubles). Each line on stdin runs one
 * round: every study once, answered by one line on stdout of the study names and milliseconds. At
 * the end of stdin the last round's outputs go to OUT, one series after another in NAMES order.
 * One process serves every round, so its memory is as warm as the page's. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum {
    SMA_N = 50,
    EMA_N = 20,
    RSI_N = 14,
    MACD_F = 12,
    MACD_S = 26,
    MACD_A = 9,
    BB_N = 20,
    ATR_N = 14,
    ADX_N = 14,
    ST_K = 14,
    ST_D = 3
};
static const double BB_K = 2;

static double* series(long n) {
    double* out = malloc(sizeof(double) * (size_t)(n ? n : 1));
    if (!out) {
        fprintf(stderr, "out of memory\n");
        exit(1);
    }
    return out;
}

static void sma(const double* c, long n, double* out) {
    double sum = 0;
    for (long i = 0; i < n; i++) {
        if (i < SMA_N) {
            sum += c[i];
            out[i] = i == SMA_N - 1 ? sum / SMA_N : NAN;
        } else {
            sum += c[i] - c[i - SMA_N];
            out[i] = sum / SMA_N;
        }
    }
}

static void ema(const double* c, long n, double* out) {
    const double a = 2.0 / (EMA_N + 1), b = 1 - a;
    double v = 0;
    for (long i = 0; i < n; i++) {
        if (i < EMA_N) {
            v += c[i];
            if (i == EMA_N - 1) v /= EMA_N;
            out[i] = i == EMA_N - 1 ? v : NAN;
        } else {
            v = c[i] * a + v * b;
            out[i] = v;
        }
    }
}

/* Wilder averages of the gains and losses from the second bar; 100 with no losses, 50 flat. */
static void rsi(const double* c, long n, double* out) {
    const double a = 1.0 / RSI_N, b = 1 - a;
    double g = 0, l = 0;
    if (n) out[0] = NAN;
    for (long i = 1; i < n; i++) {
        const double d = c[i] - c[i - 1];
        const double up = d > 0 ? d : 0, dn = d < 0 ? -d : 0;
        if (i < RSI_N) {
            g += up;
            l += dn;
            out[i] = NAN;
            continue;
        }
        if (i == RSI_N) {
            g = (g + up) / RSI_N;
            l = (l + dn) / RSI_N;
        } else {
            g = up * a + g * b;
            l = dn * a + l * b;
        }
        out[i] = l == 0 ? (g == 0 ? 50 : 100) : 100 - 100 / (1 + g / l);
    }
}

static void macd(const double* c, long n, double* m, double* s, double* h) {
    const double af = 2.0 / (MACD_F + 1), bf = 1 - af, as = 2.0 / (MACD_S + 1), bs = 1 - as;
    const double aa = 2.0 / (MACD_A + 1), ba = 1 - aa;
    double f = 0, sl = 0, sg = 0;
    for (long i = 0; i < n; i++) {
        if (i < MACD_F) {
            f += c[i];
            if (i == MACD_F - 1) f /= MACD_F;
        } else {
            f = c[i] * af + f * bf;
        }
        if (i < MACD_S) {
            sl += c[i];
            if (i == MACD_S - 1) sl /= MACD_S;
        } else {
            sl = c[i] * as + sl * bs;
        }
        if (i < MACD_S - 1) {
            m[i] = s[i] = h[i] = NAN;
            continue;
        }
        const double mv = f - sl;
        m[i] = mv;
        const long k = i - (MACD_S - 1); /* bars of m so far, minus one */
        if (k < MACD_A) {
            sg += mv;
            if (k == MACD_A - 1) sg /= MACD_A;
        } else {
            sg = mv * aa + sg * ba;
        }
        s[i] = k >= MACD_A - 1 ? sg : NAN;
        h[i] = k >= MACD_A - 1 ? mv - sg : NAN;
    }
}

/* The deviation's sums run over the closes minus the first one, as the page's code does. */
static void bollinger(const double* c, long n, double* u, double* m, double* l) {
    double sum = 0, s = 0, q = 0;
    const double x0 = n ? c[0] : 0;
    for (long i = 0; i < n; i++) {
        const double d = c[i] - x0;
        s += d;
        q += d * d;
        if (i >= BB_N) {
            const double e = c[i - BB_N] - x0;
            s -= e;
            q -= e * e;
            sum += c[i] - c[i - BB_N];
        } else {
            sum += c[i];
        }
        if (i < BB_N - 1) {
            u[i] = m[i] = l[i] = NAN;
            continue;
        }
        const double mean = sum / BB_N, sm = s / BB_N, v = q / BB_N - sm * sm;
        const double sd = v > 0 ? sqrt(v) : 0;
        m[i] = mean;
        u[i] = mean + BB_K * sd;
        l[i] = mean - BB_K * sd;
    }
}

static double true_range(const double* h, const double* l, const double* c, long i) {
    const double r = h[i] - l[i];
    if (!i) return r;
    const double a = fabs(h[i] - c[i - 1]), b = fabs(l[i] - c[i - 1]);
    const double m = a > b ? a : b;
    return r > m ? r : m;
}

static void atr(const double* h, const double* l, const double* c, long n, double* out) {
    const double a = 1.0 / ATR_N, b = 1 - a;
    double v = 0;
    for (long i = 0; i < n; i++) {
        const double tr = true_range(h, l, c, i);
        if (i < ATR_N) {
            v += tr;
            if (i == ATR_N - 1) v /= ATR_N;
            out[i] = i == ATR_N - 1 ? v : NAN;
        } else {
            v = tr * a + v * b;
            out[i] = v;
        }
    }
}

/* Wilder averages of +DM, -DM and the true range; DX is 0 until the DIs are defined. */
static void adx(const double* h, const double* l, const double* c, long n, double* a, double* p,
                double* m) {
    const double w = 1.0 / ADX_N, wb = 1 - w;
    double tr = 0, pd = 0, md = 0, ax = 0;
    for (long i = 0; i < n; i++) {
        double up = 0, dn = 0;
        if (i) {
            const double rise = h[i] - h[i - 1], fall = l[i - 1] - l[i];
            up = rise > fall && rise > 0 ? rise : 0;
            dn = fall > rise && fall > 0 ? fall : 0;
        }
        const double t = true_range(h, l, c, i);
        double pi = NAN, mi = NAN;
        if (i < ADX_N) {
            tr += t;
            pd += up;
            md += dn;
            if (i == ADX_N - 1) {
                tr /= ADX_N;
                pd /= ADX_N;
                md /= ADX_N;
            }
        } else {
            tr = t * w + tr * wb;
            pd = up * w + pd * wb;
            md = dn * w + md * wb;
        }
        if (i >= ADX_N - 1 && tr != 0) {
            pi = pd / tr * 100;
            mi = md / tr * 100;
        }
        p[i] = pi;
        m[i] = mi;
        const double sdi = pi + mi;
        const double dx = sdi > 0 ? 100 * fabs(pi - mi) / sdi : 0;
        if (i < ADX_N) {
            ax += dx;
            if (i == ADX_N - 1) ax /= ADX_N;
            a[i] = i == ADX_N - 1 ? ax : NAN;
        } else {
            ax = dx * w + ax * wb;
            a[i] = ax;
        }
    }
}

/* %K from the highest high and lowest low of k bars (monotonic queues of bar indexes in rings of
 * 16, room for the k + 1 a queue holds before its head leaves), 50 on a flat range; %D the SMA of
 * %K from its first value. */
#define RING 16
_Static_assert(ST_K + 1 <= RING, "the rings hold a window");
static void stoch(const double* h, const double* l, const double* c, long n, double* k, double* d) {
    long qh[RING], ql[RING];
    unsigned hh = 0, ht = 0, lh = 0, lt = 0; /* heads and tails, counted up, used modulo RING */
    double sum = 0;
    for (long i = 0; i < n; i++) {
        while (ht != hh && h[qh[(ht - 1) % RING]] <= h[i])
            ht--;
        qh[ht++ % RING] = i;
        if (qh[hh % RING] <= i - ST_K) hh++;
        while (lt != lh && l[ql[(lt - 1) % RING]] >= l[i])
            lt--;
        ql[lt++ % RING] = i;
        if (ql[lh % RING] <= i - ST_K) lh++;
        if (i < ST_K - 1) {
            k[i] = d[i] = NAN;
            continue;
        }
        const double hi = h[qh[hh % RING]], lo = l[ql[lh % RING]], r = hi - lo;
        const double kv = r == 0 ? 50 : (c[i] - lo) / r * 100;
        k[i] = kv;
        const long j = i - (ST_K - 1);
        if (j < ST_D) {
            sum += kv;
            d[i] = j == ST_D - 1 ? sum / ST_D : NAN;
        } else {
            sum += kv - k[i - ST_D];
            d[i] = sum / ST_D;
        }
    }
}

#define NSTUDIES 8
#define NSERIES 15
static const char* NAMES[NSTUDIES] = {"sma", "ema", "rsi", "macd", "bb", "atr", "adx", "stoch"};
static const int COUNT[NSTUDIES] = {1, 1, 1, 3, 3, 1, 3, 2};

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void run(int id, const double* h, const double* l, const double* c, long n, double** o) {
    for (int k = 0; k < COUNT[id]; k++)
        o[k] = series(n);
    switch (id) {
        case 0:
            sma(c, n, o[0]);
            break;
        case 1:
            ema(c, n, o[0]);
            break;
        case 2:
            rsi(c, n, o[0]);
            break;
        case 3:
            macd(c, n, o[0], o[1], o[2]);
            break;
        case 4:
            bollinger(c, n, o[0], o[1], o[2]);
            break;
        case 5:
            atr(h, l, c, n, o[0]);
            break;
        case 6:
            adx(h, l, c, n, o[0], o[1], o[2]);
            break;
        default:
            stoch(h, l, c, n, o[0], o[1]);
    }
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: classics_loop IN OUT\n");
        return 2;
    }
    FILE* in = fopen(argv[1], "rb");
    double head = 0;
    if (!in || fread(&head, sizeof head, 1, in) != 1) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const long n = (long)head;
    double* cols = series(3 * n);
    if (fread(cols, sizeof(double), (size_t)(3 * n), in) != (size_t)(3 * n)) {
        fprintf(stderr, "short input\n");
        return 1;
    }
    fclose(in);
    const double *h = cols, *l = cols + n, *c = cols + 2 * n;
    double* keep[NSERIES] = {0};
    char line[64];
    while (fgets(line, sizeof line, stdin)) {
        for (int id = 0, at = 0; id < NSTUDIES; at += COUNT[id], id++) {
            double* o[3];
            const double t0 = now_ms();
            run(id, h, l, c, n, o);
            printf("%s %.4f%s", NAMES[id], now_ms() - t0, id == NSTUDIES - 1 ? "\n" : " ");
            for (int k = 0; k < COUNT[id]; k++) {
                free(keep[at + k]);
                keep[at + k] = o[k];
            }
        }
        fflush(stdout);
    }
    if (keep[0]) {
        FILE* out = fopen(argv[2], "wb");
        if (!out) {
            fprintf(stderr, "cannot write %s\n", argv[2]);
            return 1;
        }
        for (int k = 0; k < NSERIES; k++)
            fwrite(keep[k], sizeof(double), (size_t)n, out);
        fclose(out);
    }
    for (int k = 0; k < NSERIES; k++)
        free(keep[k]);
    free(cols);
    return 0;
}
