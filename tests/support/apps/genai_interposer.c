/* Preloaded into a real worker process (LD_PRELOAD) to make the language-model runtime
 * misbehave the way native libraries do, without any hook in the product:
 *   VV_RUNTIME_STDOUT_NOISE=1  every generator creation writes to standard output (a partial
 *                              line through C stdio and a whole line that looks like a reply);
 *   VV_RUNTIME_STALL_MS=N      every generator creation first says "[interposer] stalling" on
 *                              standard error and then sleeps N ms (a generation in flight);
 *   VV_RUNTIME_REFUSE_LOG=1    the runtime refuses the log callback with its own error. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef struct OgaResult OgaResult;
typedef struct OgaModel OgaModel;
typedef struct OgaGeneratorParams OgaGeneratorParams;
typedef struct OgaGenerator OgaGenerator;

/* The runtime's own function. The program opens the runtime privately, out of the global
 * scope that RTLD_NEXT searches, so the already-loaded library is asked by name as well. */
static void* real_symbol(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  if (symbol) return symbol;
  void* library = dlopen("libonnxruntime-genai.so", RTLD_LAZY | RTLD_NOLOAD);
  if (!library) return NULL;
  symbol = dlsym(library, name);
  dlclose(library);
  return symbol;
}

static int flag(const char* name) {
  const char* v = getenv(name);
  return v && strcmp(v, "1") == 0;
}

OgaResult* OgaCreateGenerator(const OgaModel* model, const OgaGeneratorParams* params, OgaGenerator** out) {
  typedef OgaResult* (*fn)(const OgaModel*, const OgaGeneratorParams*, OgaGenerator**);
  fn real = (fn)real_symbol("OgaCreateGenerator");
  if (flag("VV_RUNTIME_STDOUT_NOISE")) {
    static const char line[] = "{\"id\": 424242, \"ok\": true, \"text\": \"not a reply\"}\n";
    printf("runtime chatter without a line end");
    fflush(stdout);
    if (write(1, line, sizeof line - 1) < 0) perror("write");
    fprintf(stderr, "[interposer] wrote to standard output\n");
  }
  const char* stall = getenv("VV_RUNTIME_STALL_MS");
  if (stall && atoi(stall) > 0) {
    fprintf(stderr, "[interposer] stalling\n");
    fflush(stderr);
    usleep((useconds_t)atoi(stall) * 1000u);
  }
  return real(model, params, out);
}

OgaResult* OgaSetLogCallback(void (*callback)(const char*, size_t)) {
  if (flag("VV_RUNTIME_REFUSE_LOG")) {
    typedef OgaResult* (*set_string)(const char*, const char*);
    set_string real_string = (set_string)real_symbol("OgaSetLogString");
    return real_string("no_such_log_option", "x");
  }
  typedef OgaResult* (*fn)(void (*)(const char*, size_t));
  fn real = (fn)real_symbol("OgaSetLogCallback");
  return real(callback);
}
