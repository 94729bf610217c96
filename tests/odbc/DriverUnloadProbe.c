/* An application that loads the driver itself (as a Driver Manager does),
 * fails one query, frees its handles and unloads the driver while the
 * driver's failure mail is still under way, and goes on running. Counts its
 * own threads (/proc/self/task) before the driver is loaded, after the
 * failed query and after the unload; tells whether the driver is still
 * mapped. Prints "NAME value" lines; exits 1 when a call it needs failed.
 * (unixODBC keeps drivers loaded unless told otherwise.)
 *
 * usage: driver_unload_probe CONNECTION-STRING QUERY DRIVER-PATH [POSTED-FILE]
 * POSTED-FILE: a file that is not empty once the mail service has the post
 * (waited for at most 20 s before the unload). */
#include <dirent.h>
#include <dlfcn.h>
#include <sql.h>
#include <sqlext.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static int threadCount(void)
{
    int n = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return -1;
    struct dirent* e;
    while ((e = readdir(dir)) != NULL)
        n += e->d_name[0] != '.';
    closedir(dir);
    return n;
}

static int isMapped(const char* path)
{
    char line[4096];
    int found = 0;
    FILE* maps = fopen("/proc/self/maps", "r");
    if (!maps)
        return -1;
    while (!found && fgets(line, sizeof line, maps))
        found = strstr(line, path) != NULL;
    fclose(maps);
    return found;
}

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static void pause_ms(long ms)
{
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

typedef SQLRETURN (*AllocHandleFn)(SQLSMALLINT, SQLHANDLE, SQLHANDLE*);
typedef SQLRETURN (*FreeHandleFn)(SQLSMALLINT, SQLHANDLE);
typedef SQLRETURN (*SetEnvAttrFn)(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER);
typedef SQLRETURN (*DriverConnectWFn)(SQLHDBC, SQLHWND, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLSMALLINT*,
                                      SQLUSMALLINT);
typedef SQLRETURN (*ExecDirectWFn)(SQLHSTMT, SQLWCHAR*, SQLINTEGER);
typedef SQLRETURN (*GetDiagRecWFn)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT, SQLWCHAR*, SQLINTEGER*, SQLWCHAR*, SQLSMALLINT,
                                   SQLSMALLINT*);
typedef SQLRETURN (*DisconnectFn)(SQLHDBC);

/* ASCII text as the driver's wide characters (UTF-16). */
static SQLWCHAR* widened(const char* text)
{
    size_t n = strlen(text);
    SQLWCHAR* w = calloc(n + 1, sizeof(SQLWCHAR));
    for (size_t i = 0; i < n; ++i)
        w[i] = (unsigned char)text[i];
    return w;
}

static void narrowed(const SQLWCHAR* w, char* out, size_t size)
{
    size_t i = 0;
    for (; w[i] && i + 1 < size; ++i)
        out[i] = w[i] < 128 ? (char)w[i] : '?';
    out[i] = 0;
}

int main(int argc, char** argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s CONNECTION-STRING QUERY DRIVER-PATH [POSTED-FILE]\n", argv[0]);
        return 2;
    }
    printf("THREADS-BEFORE %d\n", threadCount());
    void* driver = dlopen(argv[3], RTLD_NOW | RTLD_LOCAL);
    if (!driver) {
        printf("LOAD-ERROR %s\n", dlerror());
        return 1;
    }
    AllocHandleFn allocHandle = (AllocHandleFn)dlsym(driver, "SQLAllocHandle");
    FreeHandleFn freeHandle = (FreeHandleFn)dlsym(driver, "SQLFreeHandle");
    SetEnvAttrFn setEnvAttr = (SetEnvAttrFn)dlsym(driver, "SQLSetEnvAttr");
    DriverConnectWFn driverConnectW = (DriverConnectWFn)dlsym(driver, "SQLDriverConnectW");
    ExecDirectWFn execDirectW = (ExecDirectWFn)dlsym(driver, "SQLExecDirectW");
    GetDiagRecWFn getDiagRecW = (GetDiagRecWFn)dlsym(driver, "SQLGetDiagRecW");
    DisconnectFn disconnect = (DisconnectFn)dlsym(driver, "SQLDisconnect");
    if (!allocHandle || !freeHandle || !setEnvAttr || !driverConnectW || !execDirectW || !getDiagRecW || !disconnect)
        return 1;

    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(allocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)) ||
        !SQL_SUCCEEDED(setEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0)) ||
        !SQL_SUCCEEDED(allocHandle(SQL_HANDLE_DBC, env, &dbc)))
        return 1;
    SQLWCHAR* connect = widened(argv[1]);
    if (!SQL_SUCCEEDED(driverConnectW(dbc, NULL, connect, SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT))) {
        printf("CONNECT-ERROR\n");
        return 1;
    }
    if (!SQL_SUCCEEDED(allocHandle(SQL_HANDLE_STMT, dbc, &stmt)))
        return 1;
    SQLWCHAR* query = widened(argv[2]);
    const double started = now();
    const SQLRETURN rc = execDirectW(stmt, query, SQL_NTS);
    const double took = now() - started;
    SQLWCHAR state[6] = {0}, message[1024] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    getDiagRecW(SQL_HANDLE_STMT, stmt, 1, state, &native, message, 1024, &length);
    char stateText[6], messageText[1024];
    narrowed(state, stateText, sizeof stateText);
    narrowed(message, messageText, sizeof messageText);
    for (char* c = messageText; *c; ++c)
        *c = *c == '\n' ? ' ' : *c;
    printf("EXECUTE %s %.3f %s %s\n", SQL_SUCCEEDED(rc) ? "ok" : "failed", took, stateText, messageText);
    fflush(stdout);

    if (argc > 4) {
        struct stat st;
        for (int i = 0; i < 400 && (stat(argv[4], &st) != 0 || st.st_size == 0); ++i)
            pause_ms(50);
    }
    printf("THREADS-LOADED %d\n", threadCount());
    printf("MAPPED-LOADED %d\n", isMapped(argv[3]));

    const double unloading = now();
    freeHandle(SQL_HANDLE_STMT, stmt);
    disconnect(dbc);
    freeHandle(SQL_HANDLE_DBC, dbc);
    freeHandle(SQL_HANDLE_ENV, env);
    dlclose(driver);
    printf("UNLOAD-SECONDS %.3f\n", now() - unloading);
    printf("MAPPED-UNLOADED %d\n", isMapped(argv[3]));
    fflush(stdout);
    /* A thread left running code that is gone would bring the process down
     * in this time. */
    pause_ms(1500);
    printf("THREADS-UNLOADED %d\n", threadCount());
    printf("DONE\n");
    free(connect);
    free(query);
    return 0;
}
