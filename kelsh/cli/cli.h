/*
 * cli.h - the CLI engine of kelsh: one terminal session per process.
 *
 * A session (PCLIStruct) runs over a static table of CmdDef rows that the
 * shell supplies: it asks for a login, shows the prompt, edits the line with
 * history and TAB completion, answers "?" from the help and description
 * files, and hands every finished line to the matched command's handler,
 * turning the handler's result code into the printed error report. Handlers
 * print through cliPrintf and ask questions through cliAskChoice and its kin.
 *
 * Everything runs on the thread that calls cliRun; the only calls that are
 * safe from another thread or a signal handler are cliSetEventPending and
 * cliRequestTerminate.
 */
#ifndef KELSH_CLI_H
#define KELSH_CLI_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Modes: exactly one is current. A row's modes field is a mask of them. */
#define CLI_MODE_USER 0x1
#define CLI_MODE_PRIVILEGED 0x2
#define CLI_MODE_CONFIGURE 0x4
#define CLI_MODE_POWER_OFF 0x8

/* Login states. */
#define CLI_STATE_USERNAME 0
#define CLI_STATE_PASSWORD 1
#define CLI_STATE_LOGGED_IN 2

/* Handler and engine result codes. */
#define CLI_OK 0
#define CLI_ERR_COMMAND (-1)
#define CLI_END_SESSION (-2)
#define CLI_ERR_ARGUMENTS (-3)

#define CLI_ALL_PERMISSIONS UINT64_MAX

#define CLI_LINE_SIZE 4096       /* a line holds at most 4095 characters */
#define CLI_MAX_WORDS 64         /* words of a tokenized line */
#define CLI_HISTORY_MAX 64
#define CLI_USER_NAME_SIZE 64    /* at most 63 characters */
#define CLI_PASSWORD_SIZE 256    /* at most 255 characters */
#define CLI_PROMPT_SIZE 64
#define CLI_BANNER_SIZE 256
#define CLI_LANGUAGE_SIZE 16
#define CLI_ERROR_TEXT_SIZE 256
#define CLI_ARG_VALUE_AREA 1024
#define CLI_ARG_VALUE_MAX 64
#define CLI_SECRET_MASK "********"

typedef struct CLIStruct CLIStruct;
typedef CLIStruct *PCLIStruct;
typedef struct CmdDef CmdDef;

/* The candidate list handed to a completion provider. */
typedef struct ArgValueList {
    char *buffer;        /* candidate texts, each terminated */
    int size;            /* bytes of buffer */
    int used;            /* bytes of buffer in use */
    const char *prefix;  /* the partial word being completed, or NULL */
    char **results;      /* the candidates, pointing into buffer */
    int max;             /* capacity of results */
    int count;           /* candidates stored */
    const char *refArg;  /* another argument's current text, or NULL */
    uint16_t commandId;  /* id of the row whose argument is completed */
} ArgValueList;

/* Adds every value that applies with cliAddArgValue and returns list->count. */
typedef int (*ArgValueProvider)(ArgValueList *list);

#define CLI_ARG_NO_REF 0xFF
typedef struct CmdArgSpecEntry {
    uint8_t argIndex;     /* argument after the command words, 0 for the first */
    uint8_t refArgIndex;  /* argument handed over as refArg, CLI_ARG_NO_REF for none */
    ArgValueProvider provider;
} CmdArgSpecEntry;

typedef struct CmdArgSpec {
    uint8_t count;  /* 0 to 3 */
    CmdArgSpecEntry entries[3];
} CmdArgSpec;

/* A command handler: argc words after the command words (quotes and
 * backslashes still in them, valid until the next line is tokenized), an
 * empty error buffer of errSize bytes. Returns CLI_OK, CLI_ERR_COMMAND,
 * CLI_END_SESSION, CLI_ERR_ARGUMENTS or a value passed back to the caller. */
typedef int (*CmdHandler)(PCLIStruct cli, const CmdDef *row, int argc, char **argv, char *errText,
                          int errSize);

/* One row of the shell's static command table. A parent row stands earlier
 * in the table than its children. */
struct CmdDef {
    const char *name;
    uint16_t id;           /* unique, 1 or more */
    uint16_t parentId;     /* 0 for a top-level word */
    uint16_t modes;        /* CLI_MODE_* mask */
    uint64_t permissions;  /* shares a bit with the user's mask, or the word does not exist */
    CmdHandler handler;    /* NULL for a word that only leads to further words */
    const CmdArgSpec *argSpec;
};

/* One node per table row, linked into alphabetical sibling lists. */
typedef struct CmdNode CmdNode;
struct CmdNode {
    CmdNode *firstChild;
    CmdNode *nextSibling;
    CmdNode *parent;
    int32_t descOffset;  /* start of the section in the description file; 0 = none */
    char *shortHelp;     /* owned, or NULL */
    const CmdDef *def;
    int32_t abbrevLen;   /* shortest accepted prefix */
};

typedef int (*CliUserValidateFn)(PCLIStruct cli, const char *user, const char *password);
typedef int (*CliIdleTimeoutFn)(PCLIStruct cli);
typedef int (*CliEventFn)(PCLIStruct cli);
typedef int (*CliLanguageFn)(void *context, const char *language);

/* Which rows take part in matching. */
#define CLI_TEST_VISIBLE 0     /* mode and permissions */
#define CLI_TEST_PERMISSION 1  /* permissions alone (layout import) */

/* Result of cliEventFn that leaves the screen untouched. */
#define CLI_EVENT_NOTHING_PRINTED 4

/* The session. Created zero-filled by cliCreate, owned by its creator. */
struct CLIStruct {
    const CmdDef *table;
    CmdNode *nodes;
    CmdNode root;  /* only root.firstChild is used */
    char *descDir;
    char *historyDir;
    char language[CLI_LANGUAGE_SIZE];
    int32_t nodeCount;
    uint32_t userWord;
    int32_t state;
    uint16_t mode;
    uint64_t permissions;
    FILE *in;
    FILE *out;
    FILE *err;
    int32_t showPrompt;
    int32_t cursor;
    int32_t lineLength;  /* -1: the input ended or failed */
    uint8_t escState;
    uint8_t lastKey;
    int32_t helpLength;
    int32_t helpPending;
    int32_t nonInteractive;
    int32_t quiet;
    int32_t idleExpired;
    int32_t historyPos;
    int32_t historyCount;
    char *history[CLI_HISTORY_MAX];
    int32_t idleTimeout;
    time_t lastActivity;
    time_t lastTick;
    CliIdleTimeoutFn idleTimeoutCallback;
    CliEventFn eventCallback;
    volatile int32_t eventsPending;
    char userName[CLI_USER_NAME_SIZE];
    char password[CLI_PASSWORD_SIZE];
    int32_t loginFailures;
    char line[CLI_LINE_SIZE];
    char scratch[CLI_LINE_SIZE];
    char prompt[CLI_PROMPT_SIZE];
    char banner[CLI_BANNER_SIZE];
    int32_t promptLength;
    CliUserValidateFn userValidateCallback;
    /* Set while a login line was longer than its field: that login is refused. */
    int32_t loginOverlong;
    /* Arguments of the running command marked secret (bit n: argument n). */
    uint64_t secretArgs;
    /* The words of the running command line, kept for its history entry. */
    int32_t runWordCount;
    int32_t runWordOffsets[CLI_MAX_WORDS];
    char runWords[CLI_LINE_SIZE];
    /* Candidate texts of the last argument completion. */
    char argValueArea[CLI_ARG_VALUE_AREA];
    /* Continuation bytes still to come of a refused multi-byte character. */
    int32_t utf8Remaining;
    /* Set by the main loop while more input is already waiting: inserted
     * characters change the line only, and the display catches up once. */
    int32_t displayDeferred;
    /* The display lags the line; it shows shownLength characters with the
     * cursor at shownCursor. */
    int32_t displayStale;
    int32_t shownLength;
    int32_t shownCursor;
};

/* ---- Session: creation, settings, output, input, main loop ---- */

/* NULL (logged at ERROR) when memory runs out or a row names a parent id that
 * no earlier row has. Directories and the user name are copied; the table and
 * the streams are not owned. */
PCLIStruct cliCreate(const CmdDef *table, int rowCount, uint32_t userWord, const char *descDir,
                     const char *language, const char *historyDir, const char *userName, FILE *in, FILE *out,
                     FILE *err);
void cliDestroy(PCLIStruct cli);
void cliFreeCommandHelp(PCLIStruct cli);

void cliSetUserValidateCallback(PCLIStruct cli, CliUserValidateFn fn);
void cliSetIdleTimeout(PCLIStruct cli, int seconds);
void cliSetIdleTimeoutCallback(PCLIStruct cli, CliIdleTimeoutFn fn);
void cliSetEventCallback(PCLIStruct cli, CliEventFn fn);
void cliSetEventPending(PCLIStruct cli, int flag);
void cliSetBanner(PCLIStruct cli, const char *text);
/* Control characters of the prompt are shown as "?": it may carry a name. */
void cliSetPrompt(PCLIStruct cli, const char *text);
void cliSetSessionState(PCLIStruct cli, int state);
void cliSetNonInteractive(PCLIStruct cli, int flag);
void cliSetQuiet(PCLIStruct cli, int flag);
int cliSetMode(PCLIStruct cli, int mode);
int cliGetMode(PCLIStruct cli);
void cliSetPermissions(PCLIStruct cli, uint64_t mask);
void cliRequestTerminate(void);

/* Called by a handler while it runs: argument argIndex (0 = the first word
 * after the command words) holds a secret, so the line's history entry
 * carries CLI_SECRET_MASK in its place. */
void cliSetArgumentSecret(PCLIStruct cli, int argIndex);

int cliWrite(PCLIStruct cli, const void *bytes, int count);
int cliPrint(PCLIStruct cli, const char *format, ...) __attribute__((format(printf, 2, 3)));
int cliPrintf(PCLIStruct cli, const char *format, ...) __attribute__((format(printf, 2, 3)));
int cliPrintfErr(PCLIStruct cli, const char *format, ...) __attribute__((format(printf, 2, 3)));
void cliClearScreen(PCLIStruct cli);

/* Copies text into out (outSize bytes, always terminated when outSize > 0)
 * with every control character (below 32, and 127) written in caret form
 * ("^[" for ESC, "^?" for DEL), so that text from outside the session (names,
 * descriptions, alert texts) cannot drive the terminal. Returns out. */
char *cliEscapeText(const char *text, char *out, size_t outSize);

int cliWaitInput(PCLIStruct cli, int seconds, int milliseconds);
int cliReadChar(PCLIStruct cli, unsigned char *out);
void cliShowPrompt(PCLIStruct cli);
int cliProcessLine(PCLIStruct cli);
int cliRun(PCLIStruct cli);

/* ---- Command tree, matching and execution ---- */

int cliBuildCommandTree(PCLIStruct cli);
void cliInsertSortedNode(CmdNode **head, CmdNode *node);
int cliIsCommandAllowed(PCLIStruct cli, const CmdDef *row);
void cliComputeAbbreviations(PCLIStruct cli, CmdNode *first);
int cliTokenize(PCLIStruct cli, const char *text, int length, char **tokens, int maximum);
void cliNormalizeEquals(char *text);
int cliMatchCommand(PCLIStruct cli, char **tokens, int count, int *wordCount, CmdNode **node, int test);
int cliExecuteLine(PCLIStruct cli, const char *line);
int cliParseCommand(PCLIStruct cli, const char *text, int length, char **tokens, int maximum, int *tokenCount,
                    const CmdDef **row, int *wordCount);
CmdNode *cliFindNodeById(PCLIStruct cli, uint16_t id);
void cliFormatArgCountError(char *errText, int size, int expected, int count, char **words);

/* ---- Line editor and completion ---- */

int cliProcessKey(PCLIStruct cli, unsigned char byte);
void cliMoveCursorPos(PCLIStruct cli, int current, int target);
void cliRedrawLine(PCLIStruct cli);
void cliEraseLineDisplay(PCLIStruct cli);
void cliClearLine(PCLIStruct cli);
int cliIsTerminal(PCLIStruct cli);
int cliGetTerminalWidth(PCLIStruct cli);
int cliGetTerminalHeight(PCLIStruct cli);
void cliBell(PCLIStruct cli);
int cliIsQuotedString(const char *text);
int cliCompleteLine(PCLIStruct cli, char **results, int max, int *prefixLength);
int cliAddArgValue(ArgValueList *list, const char *value);

/* ---- Help and description files ---- */

int cliSetLanguage(PCLIStruct cli, const char *language);
int cliLoadCommandHelp(PCLIStruct cli, const char *language);
int cliLoadCommandHelp_CallBack(void *cli, const char *key, int keyLength, const char *value, int valueLength);
int cliLoadCommandDescriptionIndex(PCLIStruct cli, const char *language);
int cliIsLanguageSupported(PCLIStruct cli, const char *language);
int cliIterateLanguages(PCLIStruct cli, CliLanguageFn callback, void *context);
int cliIsSectionHeader(const char *line);
int cliGetSectionName(const char *line, int size, char *name);
int cliPrintCommandDescription(PCLIStruct cli, CmdNode *node, int usageOnly);
void cliPrintCommandDescriptionById(PCLIStruct cli, uint16_t id);
void cliShowHelp(PCLIStruct cli, CmdNode *node, int listing);
void cliPrintCommandTree(PCLIStruct cli, int ignorePermissions, int showIds);
void cliPrintAllCommandDescriptions(PCLIStruct cli);
int cliGetCommandPath(const CmdNode *node, char *buffer, int size);
void cliPrintToWidth(PCLIStruct cli, int width, char *lineBuffer, int bufferSize, int *linePos, const char *text,
                     int indent);

/* ---- Command history ---- */

void cliHistoryAdd(PCLIStruct cli, const char *line);
void cliHistoryClear(PCLIStruct cli);
int cliHistoryNavigate(PCLIStruct cli, int older);
void cliHistoryList(PCLIStruct cli);
void cliHistoryLoad(PCLIStruct cli);
void cliHistorySave(PCLIStruct cli);
int cliHistoryLoadLine_CallBack(void *cli, const char *text, int length);

/* ---- Questions inside commands ---- */

int cliReadString(PCLIStruct cli, int echo, int exitKeys, char *buffer, int size);
int cliReadKey(PCLIStruct cli, unsigned char *key);
int cliPromptKey(PCLIStruct cli, const char *text, int erase);
int cliAskChoice(PCLIStruct cli, const char *question, const char *choice, ...);
int cliPromptString(PCLIStruct cli, const char *prompt, int echo, char *buffer, int size);
char *cliReadText(PCLIStruct cli, int maxSize, int *status);

#ifdef __cplusplus
}
#endif

#endif /* KELSH_CLI_H */
