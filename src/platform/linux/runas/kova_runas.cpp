// kova-runas: run by pkexec (with administrator rights, in a cleared environment) to start one
// file the user chose. Arguments: the working folder, DISPLAY, XAUTHORITY (either may be empty)
// and the file. It writes "k" to its standard output once it runs, then starts the file; when
// that fails it writes "e" and exits with the error number. Standard output is its channel to
// kova alone: the started file gets the null device instead.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

int main(int argc, char** argv) {
  if (argc != 5) return EINVAL;
  const int channel = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (channel < 0) return errno;
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0 || ::dup2(null_fd, 1) < 0) return errno;
  if (::chdir(argv[1]) != 0) return errno;
  if (argv[2][0] != '\0') ::setenv("DISPLAY", argv[2], 1);
  if (argv[3][0] != '\0') ::setenv("XAUTHORITY", argv[3], 1);
  if (::write(channel, "k", 1) != 1) return errno;
  char* const file_argv[] = {argv[4], nullptr};
  ::execv(argv[4], file_argv);
  const int e = errno;
  (void)!::write(channel, "e", 1);
  return e;
}
