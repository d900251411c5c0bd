/* Stands in for the Codex desktop app's main program (Contents/MacOS/Codex of a test bundle): starts
 * $CODEX_CLI_PATH with this program's arguments the way the app starts its command-line program, its
 * standard input and output being the launcher's own, and ends with the child's status. SIGTERM and
 * SIGINT are passed on to the child. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

static volatile pid_t child = -1;

static void pass_on(int sig) {
  if (child > 0) kill(child, sig);
}

int main(int argc, char** argv) {
  const char* cli = getenv("CODEX_CLI_PATH");
  if (!cli || !*cli) {
    fprintf(stderr, "CODEX_CLI_PATH is not set\n");
    return 127;
  }
  signal(SIGTERM, pass_on);
  signal(SIGINT, pass_on);
  pid_t pid = fork();
  if (pid < 0) return 126;
  if (pid == 0) {
    argv[0] = (char*)cli;
    execv(cli, argv);
    perror(cli);
    _exit(127);
  }
  child = pid;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return 126;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}
