/* How long the web views' JavaScript engine takes to parse each given script as a module (its
 * syntax check: the parse every script goes through before it runs), median of 15 parses in a fresh
 * context each. For bench/startup_memory.sh: the scripts a page loads before its first paint.
 * Usage: parse_time FILE...   prints "<milliseconds> <bytes> <file>" per file. */
#include <jsc/jsc.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define RUNS 15

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static int by_value(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

int main(int argc, char **argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    gchar *code = NULL;
    gsize len = 0;
    GError *error = NULL;
    if (!g_file_get_contents(argv[i], &code, &len, &error)) {
      fprintf(stderr, "%s\n", error->message);
      g_error_free(error);
      status = 1;
      continue;
    }
    double ms[RUNS];
    for (int r = 0; r < RUNS; ++r) {
      JSCContext *ctx = jsc_context_new();
      double t0 = now_ms();
      JSCCheckSyntaxResult res = jsc_context_check_syntax(ctx, code, (gssize)len, JSC_CHECK_SYNTAX_MODE_MODULE, argv[i], 1, NULL);
      ms[r] = now_ms() - t0;
      g_object_unref(ctx);
      if (res != JSC_CHECK_SYNTAX_RESULT_SUCCESS) {
        fprintf(stderr, "%s: does not parse as a module\n", argv[i]);
        status = 1;
        break;
      }
    }
    qsort(ms, RUNS, sizeof ms[0], by_value);
    printf("%.1f %zu %s\n", ms[RUNS / 2], (size_t)len, argv[i]);
    g_free(code);
  }
  return status;
}
