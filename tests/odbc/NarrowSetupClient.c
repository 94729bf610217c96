/* An ANSI installer: it calls the narrow SQLConfigDataSource, under the
 * process locale its environment gives (setlocale), with the attributes as
 * the installer takes them (each "key=value" ended by a NUL, the list by an
 * empty one); the command line gives them separated by '|'.
 * Usage: narrow_setup_client REQUEST DRIVER "KEY=value|KEY=value"
 * Prints "RESULT <0|1>" and, after a failure, "ERROR <code> <message>". */
#include <odbcinst.h>

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: narrow_setup_client REQUEST DRIVER ATTRIBUTES\n");
        return 2;
    }
    setlocale(LC_ALL, "");
    const size_t n = strlen(argv[3]);
    char* list = calloc(n + 2, 1);
    memcpy(list, argv[3], n);
    for (size_t i = 0; i < n; ++i)
        if (list[i] == '|')
            list[i] = 0;
    const BOOL ok = SQLConfigDataSource(NULL, (WORD)atoi(argv[1]), argv[2], list);
    printf("RESULT %d\n", ok ? 1 : 0);
    for (WORD record = 1; !ok && record <= 8; ++record) {
        DWORD code = 0;
        char message[1024];
        WORD length = 0;
        if (SQLInstallerError(record, &code, message, sizeof(message), &length) != SQL_SUCCESS)
            break;
        printf("ERROR %u %s\n", (unsigned)code, message);
    }
    free(list);
    return 0;
}
