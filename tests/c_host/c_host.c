/* A host written in C that links the library as a program of the build's own processor does, and
 * logs on to the emulator (which may run on another processor) over loopback:
 *
 *   c_host <plain port> <TLS port> <Kerberos port>
 *
 * On the plain port and again over TLS it logs on with VX2, binds one row of every family of
 * tagged values, runs a batch INSERT and a RushFill load, and reads every row back through
 * libFetchRow and jslibFetchRow, byte for byte. It checks the platform text the library reports
 * and, on the Kerberos port (an emulator that offers KRB5), which file the library opens as the
 * Kerberos library when VXGSS_KRB5_KRB5LIB is not set. Ends with a count of passed and failed
 * checks; exits 1 when one failed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "capi/vellamarsql.h"

#if defined(__linux__) && defined(__aarch64__)
static const char* const kPlatform = "linux arm64";
/* No built-in path: the library looks in the process itself. */
static const char kDefaultKerberosPath[] = "";
#elif defined(__linux__) && defined(__x86_64__)
static const char* const kPlatform = "linux amd64";
static const char kDefaultKerberosPath[] = "/usr/lib64/libgssapi_krb5.so";
#else
#error "no expectations for this platform"
#endif

static int passed, failed;

static void check(int ok, const char* what, ...) {
    va_list args;
    va_start(args, what);
    printf(ok ? "ok      " : "FAILED  ");
    vprintf(what, args);
    printf("\n");
    va_end(args);
    fflush(stdout);
    if (ok)
        ++passed;
    else
        ++failed;
}

/* Every path the process asks the loader to open while `watching` is set; the library's own
 * calls reach this definition before the C library's (the program exports it). */
static pthread_mutex_t openedLock = PTHREAD_MUTEX_INITIALIZER;
static int watching;
static char opened[16][256];
static int openedCount, openedItself;

__attribute__((visibility("default"))) void* dlopen(const char* path, int mode) {
    static void* (*real)(const char*, int);
    if (!real) {
        void* found = dlsym(RTLD_NEXT, "dlopen");
        memcpy(&real, &found, sizeof real);
    }
    pthread_mutex_lock(&openedLock);
    if (watching) {
        if (!path || !*path)
            ++openedItself;
        else if (openedCount < 16)
            snprintf(opened[openedCount++], sizeof opened[0], "%s", path);
    }
    pthread_mutex_unlock(&openedLock);
    return real(path, mode);
}

/* A growing byte buffer. */
typedef struct {
    unsigned char* data;
    size_t size, room;
} Buf;

static void put(Buf* b, const void* bytes, size_t n) {
    if (b->size + n > b->room) {
        b->room = (b->size + n) * 2 + 64;
        b->data = realloc(b->data, b->room);
        if (!b->data) abort();
    }
    memcpy(b->data + b->size, bytes, n);
    b->size += n;
}

static void putTag(Buf* b, char tag) { put(b, &tag, 1); }

static void putBigEndian(Buf* b, uint64_t v, int n) {
    unsigned char bytes[8];
    for (int i = 0; i < n; ++i) bytes[i] = (unsigned char)(v >> (8 * (n - 1 - i)));
    put(b, bytes, (size_t)n);
}

static void putInt(Buf* b, int32_t v) {
    putTag(b, 'I');
    putBigEndian(b, (uint32_t)v, 4);
}

static void putLong(Buf* b, int64_t v) {
    putTag(b, 'L');
    putBigEndian(b, (uint64_t)v, 8);
}

static void putDouble(Buf* b, double v) {
    uint64_t bits;
    memcpy(&bits, &v, 8);
    putTag(b, 'D');
    putBigEndian(b, bits, 8);
}

/* A value with a length prefix: text (S), number text (M), date and time texts (U to Y), bytes (B). */
static void putBytes(Buf* b, char tag, const void* bytes, size_t n) {
    putTag(b, tag);
    putBigEndian(b, n, 8);
    put(b, bytes, n);
}

static void putText(Buf* b, char tag, const char* text) { putBytes(b, tag, text, strlen(text)); }

/* The first line of an error text (the rest are its stack lines), and the text freed. */
static char* takeError(char* err) {
    static char copy[2048];
    snprintf(copy, sizeof copy, "%.*s", err ? (int)strcspn(err, "\n") : 0, err ? err : "");
    if (err) libFreePointer(0, err);
    return copy;
}

static uint64_t logOn(const char* params) {
    char* err = NULL;
    uint64_t handle = 0;
    libCreateConnection(0, "20.0.13", (char*)params, &err, &handle);
    if (err) {
        check(0, "log on: %s", takeError(err));
        return 0;
    }
    return handle;
}

/* Runs a request with the bind buffer `values` (NULL: none) and closes its rows; 1 on success. */
static int run(uint64_t con, const char* sql, const Buf* values) {
    static const unsigned char none[] = {'Z'};
    char* err = NULL;
    uint64_t rows = 0;
    libCreateRows(0, con, (char*)sql, values ? values->size : 1, values ? (void*)values->data : (void*)none, &err, &rows);
    if (err) {
        check(0, "%.120s: %s", sql, takeError(err));
        return 0;
    }
    libCloseRows(0, rows, &err);
    if (err) {
        check(0, "close the rows of %.120s: %s", sql, takeError(err));
        return 0;
    }
    return 1;
}

/* The rows handle of a query without values, through the by-value family or the JavaScript one;
 * 0 when it failed. */
static uint64_t query(uint64_t con, const char* sql, int javaScript) {
    static const unsigned char none[] = {'Z'};
    char* err = NULL;
    uint64_t rows = 0;
    (javaScript ? jslibCreateRows : libCreateRows)(0, con, (char*)sql, 1, (void*)none, &err, &rows);
    if (err) {
        check(0, "%s: %s", sql, takeError(err));
        return 0;
    }
    return rows;
}

/* The rows of a query as libFetchRow gives them, each with its Z, and one more Z after the last:
 * the form of a jslibFetchRow batch. */
static int fetchEach(uint64_t con, const char* sql, Buf* out) {
    char* err = NULL;
    const uint64_t rows = query(con, sql, 0);
    if (!rows) return 0;
    for (;;) {
        int32_t size = 0;
        void* row = NULL;
        libFetchRow(0, rows, &err, &size, &row);
        if (err) {
            check(0, "libFetchRow of %s: %s", sql, takeError(err));
            return 0;
        }
        if (!row) break;
        put(out, row, (size_t)size);
        libFreePointer(0, row);
    }
    putTag(out, 'Z');
    libCloseRows(0, rows, &err);
    if (err) check(0, "close the rows of %s: %s", sql, takeError(err));
    return err == NULL;
}

/* The same rows through jslibFetchRow, in batches of `batch` rows (-1: all at once). */
static int fetchBatches(uint64_t con, const char* sql, int64_t batch, Buf* out) {
    char* err = NULL;
    const uint64_t rows = query(con, sql, 1);
    if (!rows) return 0;
    for (;;) {
        int64_t size = 0;
        void* got = NULL;
        jslibFetchRow(0, rows, &err, &size, &got, batch);
        if (err) {
            check(0, "jslibFetchRow of %s: %s", sql, takeError(err));
            return 0;
        }
        if (!got || size == 0) break;
        /* Each batch ends with the Z after its last row; the rows go on in the next. */
        if (size < 1 || ((unsigned char*)got)[size - 1] != 'Z') {
            check(0, "a jslibFetchRow batch of %s ends without its Z", sql);
            jslibFreePointer(0, got);
            return 0;
        }
        put(out, got, (size_t)size - 1);
        jslibFreePointer(0, got);
    }
    putTag(out, 'Z');
    jslibCloseRows(0, rows, &err);
    if (err) check(0, "close the rows of %s: %s", sql, takeError(err));
    return err == NULL;
}

/* The first place two buffers differ, for the report. */
static void compareRows(const Buf* got, const Buf* wanted, const char* what) {
    size_t at = 0;
    while (at < got->size && at < wanted->size && got->data[at] == wanted->data[at]) ++at;
    const int same = got->size == wanted->size && at == got->size;
    if (same)
        check(1, "%s: %zu bytes as bound", what, got->size);
    else
        check(0, "%s: %zu bytes, %zu wanted, first difference at byte %zu", what, got->size, wanted->size, at);
}

/* A value of every family of tagged values, in the columns of `kEveryType`: one row whose values
 * read back in the very bytes they were bound with. */
static const char kEveryType[] =
    "(id INTEGER, si SMALLINT, ti BYTEINT, bi BIGINT, fl FLOAT, de DECIMAL(12,2), nu NUMBER, vc VARCHAR(20), "
    "ch CHAR(5), vb VARBYTE(10), da DATE, tm TIME(3), ts TIMESTAMP(6), tz TIME(0) WITH TIME ZONE, "
    "tsz TIMESTAMP(0) WITH TIME ZONE, cl CLOB, bl BLOB, nothing INTEGER)";

static void everyTypeRow(Buf* b, int k) {
    static const unsigned char bytes[] = {0x00, 0xff, 0x10, 0x80, 0x7f};
    static const unsigned char blob[] = {0x01, 0x00, 0xfe, 0xca, 0xfe};
    char text[64];
    putInt(b, k);
    putInt(b, -300 - k);
    putInt(b, -5 - k % 100);
    putLong(b, -9000000000LL * k - 1);
    putDouble(b, -1.25e-300 * k);
    snprintf(text, sizeof text, "-%d.%02d", 1234 + k, k % 100);
    putText(b, 'M', text);
    snprintf(text, sizeof text, "3.14159%d1", k);
    putText(b, 'M', text);
    snprintf(text, sizeof text, "h\xc3\xa9llo w\xc3\xb6rld %d", k);
    putText(b, 'S', text);
    snprintf(text, sizeof text, "ab%03d", k % 1000);
    putText(b, 'S', text);
    putBytes(b, 'B', bytes, sizeof bytes);
    snprintf(text, sizeof text, "2024-02-%02d", 1 + k % 29);
    putText(b, 'U', text);
    snprintf(text, sizeof text, "12:34:%02d.789", k % 60);
    putText(b, 'V', text);
    snprintf(text, sizeof text, "1999-12-31 23:59:%02d.999999", k % 60);
    putText(b, 'X', text);
    putText(b, 'W', "00:00:01-11:00");
    putText(b, 'Y', "2024-06-30 23:59:59+14:00");
    snprintf(text, sizeof text, "a character large object %d", k);
    putText(b, 'S', text);
    putBytes(b, 'B', blob, sizeof blob);
    putTag(b, 'N');
    putTag(b, 'Z');
}

/* The RushFill table: a load casts text to every column type, so dates and decimals go as text. */
static const char kLoaded[] = "(i INTEGER, b BIGINT, f FLOAT, v VARCHAR(20), d DATE, m DECIMAL(12,2))";

static void loadedRow(Buf* bound, Buf* read, int k) {
    char date[16], decimal[32], name[32];
    snprintf(date, sizeof date, "2024-0%d-1%d", 1 + k % 9, k % 10);
    snprintf(decimal, sizeof decimal, "%d.%02d", 1 + k % 1000000, 10 + k % 90);
    snprintf(name, sizeof name, "name-%d", k);
    for (int side = 0; side < 2; ++side) {
        Buf* b = side ? read : bound;
        putInt(b, k);
        putLong(b, (int64_t)k * 1000003);
        putDouble(b, 0.25 * k);
        putText(b, 'S', name);
        putText(b, side ? 'U' : 'S', date);
        putText(b, side ? 'M' : 'S', decimal);
        putTag(b, 'Z');
    }
}

static void readBack(uint64_t con, const char* table, const char* order, const Buf* wanted, const char* how) {
    char sql[160], what[200];
    snprintf(sql, sizeof sql, "SELECT * FROM %s ORDER BY %s", table, order);
    Buf got = {0};
    snprintf(what, sizeof what, "%s: %s read back by libFetchRow", how, table);
    if (fetchEach(con, sql, &got)) compareRows(&got, wanted, what);
    free(got.data);
    for (int64_t batch = -1; batch <= 7; batch += 8) {
        Buf batches = {0};
        snprintf(what, sizeof what, "%s: %s read back by jslibFetchRow, %lld rows a batch", how, table, (long long)batch);
        if (fetchBatches(con, sql, batch, &batches)) compareRows(&batches, wanted, what);
        free(batches.data);
    }
}

static void session(const char* params, const char* how) {
    const uint64_t con = logOn(params);
    if (!con) return;
    check(1, "%s: logged on with VX2", how);

    /* The platform text ends the runtime text the library reports. */
    Buf runtime = {0};
    if (fetchEach(con, "{fn vellamar_nativesql}{fn vellamar_lib_runtime}", &runtime)) {
        const size_t n = strlen(kPlatform);
        /* One S value: tag, 8-byte length, the text, then Z and the batch's Z. */
        const int ok = runtime.size >= 11 + n && runtime.data[0] == 'S' &&
                       memcmp(runtime.data + runtime.size - 2 - n, kPlatform, n) == 0 &&
                       runtime.data[runtime.size - 3 - n] == ' ';
        check(ok, "%s: the runtime text \"%.*s\" ends with \" %s\"", how, runtime.size > 11 ? (int)(runtime.size - 11) : 0,
              runtime.data + 9, kPlatform);
    }
    free(runtime.data);

    /* One row of every family bound alone, then a batch. */
    char sql[600];
    snprintf(sql, sizeof sql, "CREATE TABLE every %s", kEveryType);
    if (run(con, sql, NULL)) {
        const char* insert = "INSERT INTO every VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
        Buf one = {0}, batch = {0}, wanted = {0};
        everyTypeRow(&one, 1);
        putTag(&one, 'Z');
        for (int k = 2; k <= 300; ++k) everyTypeRow(&batch, k);
        putTag(&batch, 'Z');
        if (run(con, insert, &one) && run(con, insert, &batch)) {
            for (int k = 1; k <= 300; ++k) everyTypeRow(&wanted, k);
            putTag(&wanted, 'Z');
            readBack(con, "every", "id", &wanted, how);
        }
        free(one.data);
        free(batch.data);
        free(wanted.data);
    }

    /* A RushFill load over two sessions. */
    snprintf(sql, sizeof sql, "CREATE TABLE loaded %s", kLoaded);
    if (run(con, sql, NULL)) {
        Buf bound = {0}, read = {0};
        for (int k = 1; k <= 2000; ++k) loadedRow(&bound, &read, k);
        putTag(&bound, 'Z');
        putTag(&read, 'Z');
        if (run(con, "{fn vellamar_require_rushfill}{fn vellamar_sessions(2)}INSERT INTO loaded VALUES (?, ?, ?, ?, ?, ?)", &bound))
            readBack(con, "loaded", "i", &read, how);
        free(bound.data);
        free(read.data);
    }

    char* err = NULL;
    libCloseConnection(0, con, &err);
    check(err == NULL, "%s: connection closed%s%s", how, err ? ": " : "", takeError(err));
}

/* A KRB5 logon without VXGSS_KRB5_KRB5LIB: the library opens its build's default path, and the
 * process itself when that gives nothing. This process holds no Kerberos library, so the logon
 * fails either way; what is checked is what was opened. */
static void kerberosDefault(const char* port) {
    char params[300];
    snprintf(params, sizeof params,
             "{\"host\":\"127.0.0.1\",\"logmech\":\"KRB5\",\"cop\":\"false\",\"sslmode\":\"DISABLE\",\"dbs_port\":\"%s\","
             "\"logon_timeout\":\"20\"}",
             port);
    unsetenv("VXGSS_KRB5_KRB5LIB");
    pthread_mutex_lock(&openedLock);
    watching = 1;
    pthread_mutex_unlock(&openedLock);
    char* err = NULL;
    uint64_t handle = 0;
    libCreateConnection(0, "20.0.13", params, &err, &handle);
    pthread_mutex_lock(&openedLock);
    watching = 0;
    pthread_mutex_unlock(&openedLock);
    check(err != NULL, "a KRB5 logon without a Kerberos library fails: %.200s", takeError(err));
    if (!err) {
        libCloseConnection(0, handle, &err);
        takeError(err);
    }
    int openedDefault = 0, openedOther = 0;
    for (int i = 0; i < openedCount; ++i) {
        if (kDefaultKerberosPath[0] && strcmp(opened[i], kDefaultKerberosPath) == 0)
            openedDefault = 1;
        else if (strstr(opened[i], "gssapi"))
            openedOther = 1;
    }
    if (kDefaultKerberosPath[0])
        check(openedDefault && !openedOther, "the Kerberos library is looked for at %s", kDefaultKerberosPath);
    else
        check(!openedOther && openedItself > 0, "no Kerberos library path is opened, only the process itself");
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s <plain port> <TLS port> <Kerberos port>\n", argv[0]);
        return 2;
    }
    char params[400];
    snprintf(params, sizeof params,
             "{\"host\":\"127.0.0.1\",\"logmech\":\"VX2\",\"user\":\"guest\",\"password\":\"please\",\"cop\":\"false\","
             "\"sslmode\":\"DISABLE\",\"dbs_port\":\"%s\"}",
             argv[1]);
    session(params, "plain");
    /* Only the TLS port is tried at REQUIRE; certificates are not verified there. */
    snprintf(params, sizeof params,
             "{\"host\":\"127.0.0.1\",\"logmech\":\"VX2\",\"user\":\"guest\",\"password\":\"please\",\"cop\":\"false\","
             "\"sslmode\":\"REQUIRE\",\"https_port\":\"%s\",\"dbs_port\":\"%s\"}",
             argv[2], argv[1]);
    session(params, "TLS");
    kerberosDefault(argv[3]);
    printf("c_host: %d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
