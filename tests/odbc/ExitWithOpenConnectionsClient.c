/* An application that ends with its connections open: it connects COUNT
 * times through the Driver Manager and calls exit() without disconnecting.
 * With "fork", a child first calls exit() with the connections inherited, and
 * once it has ended the parent runs a statement on each connection (which the
 * server answers only for a session still logged on). Prints "NAME value"
 * lines; exits 1 when a call it needs failed.
 *
 * With "hold LOCK-FILE", a child takes an exclusive flock on the file before
 * the exit (as another driver process in a logon would) and keeps it until
 * this process has ended; "LOCKED" is printed once it holds it.
 *
 * usage: exit_with_open_connections_client CONNECTION-STRING COUNT exit|fork|hold [LOCK-FILE] */
#include <fcntl.h>
#include <sql.h>
#include <sqlext.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#define MOST 8

static void printRecord(const char* label, SQLSMALLINT type, SQLHANDLE h)
{
    SQLCHAR state[6] = {0}, message[1024] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    if (!SQL_SUCCEEDED(SQLGetDiagRec(type, h, 1, state, &native, message, sizeof message, &length)))
        strcpy((char*)state, "-----");
    printf("%s %s %s\n", label, state, message);
}

int main(int argc, char** argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s CONNECTION-STRING COUNT exit|fork\n", argv[0]);
        return 2;
    }
    const int count = atoi(argv[2]);
    if (count < 1 || count > MOST)
        return 2;
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc[MOST];
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)) ||
        !SQL_SUCCEEDED(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0)))
        return 1;
    int connected = 0;
    for (int i = 0; i < count; ++i) {
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc[i])))
            return 1;
        if (!SQL_SUCCEEDED(
                SQLDriverConnect(dbc[i], NULL, (SQLCHAR*)argv[1], SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT))) {
            printRecord("CONNECT-ERROR", SQL_HANDLE_DBC, dbc[i]);
            return 1;
        }
        ++connected;
    }
    printf("CONNECTED %d\n", connected);
    fflush(stdout);
    if (strcmp(argv[3], "fork") == 0) {
        const pid_t child = fork();
        if (child < 0)
            return 1;
        if (child == 0)
            exit(0);
        int status = 0;
        if (waitpid(child, &status, 0) != child)
            return 1;
        printf("CHILD %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        for (int i = 0; i < count; ++i) {
            SQLHSTMT stmt = SQL_NULL_HSTMT;
            if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc[i], &stmt)))
                return 1;
            /* Any answer of the server will do: only a logged-on session gets one. */
            (void)SQLExecDirect(
                stmt, (SQLCHAR*)"SELECT \"R\".\"Region\" FROM \"/shared/Sales/Revenue\".\"Revenue\" \"R\"", SQL_NTS);
            printRecord("QUERY", SQL_HANDLE_STMT, stmt);
        }
    }
    if (strcmp(argv[3], "hold") == 0) {
        if (argc < 5)
            return 2;
        int ready[2];
        if (pipe(ready) != 0)
            return 1;
        const pid_t parent = getpid();
        const pid_t child = fork();
        if (child < 0)
            return 1;
        if (child == 0) {
            /* Nothing of the parent's output stays open here, and no exit
             * handler of the parent runs here. */
            const int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 1);
            dup2(devnull, 2);
            const int fd = open(argv[4], O_RDWR | O_CREAT, 0600);
            char answer = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
            (void)!write(ready[1], &answer, 1);
            while (getppid() == parent)
                usleep(50000);
            _exit(0);
        }
        char answer = 'n';
        if (read(ready[0], &answer, 1) != 1 || answer != 'y')
            return 1;
        printf("LOCKED 1\n");
    }
    fflush(stdout);
    exit(0);
}
