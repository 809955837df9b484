/* The floor: a minimal single-threaded request/reply server on rabbitmq-c's
 * blocking API, with the queue settings the tillpod uses (durable classic
 * queue, prefetch 1, exclusive consumer, manual acknowledgement) and its
 * answers ("v0.1.1\n" to "version", "unknown action" otherwise). No logging,
 * no recovery: the least such a server can do per request.
 *
 * With a third argument it is the floor of a printer's queue instead: every
 * request body is written to a new 0600 file in TMPDIR (or /tmp), handed to
 * `lpr -P LPR_QUEUE FILE` (no shell), the file removed once lpr ended, and the
 * answer is "OK" when lpr exited 0, else "ERROR".
 *
 * Usage: bench_floor_server PORT QUEUE [LPR_QUEUE] */
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

/* Prints `body` as one job on `lprQueue`; 1 when lpr exited 0. */
static int printJob(const char *lprQueue, amqp_bytes_t body) {
  const char *dir = getenv("TMPDIR");
  char path[4096];
  snprintf(path, sizeof path, "%s/floor-print-XXXXXX", dir != NULL && dir[0] != '\0' ? dir : "/tmp");
  const int fd = mkstemp(path);
  if (fd < 0) return 0;
  const int written = write(fd, body.bytes, body.len) == (ssize_t)body.len;
  close(fd);
  int printed = 0;
  if (written) {
    char *argv[] = {"lpr", "-P", (char *)lprQueue, path, NULL};
    pid_t pid;
    int status = 0;
    if (posix_spawnp(&pid, "lpr", NULL, NULL, argv, environ) == 0 && waitpid(pid, &status, 0) == pid)
      printed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  unlink(path);
  return printed;
}

static int failed(amqp_rpc_reply_t reply, const char *what) {
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) return 0;
  fprintf(stderr, "floor server: %s failed\n", what);
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: %s PORT QUEUE [LPR_QUEUE]\n", argv[0]);
    return 2;
  }
  const int port = atoi(argv[1]);
  const char *queue = argv[2];
  const char *lprQueue = argc == 4 ? argv[3] : NULL;
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t *socket = amqp_tcp_socket_new(conn);
  if (socket == NULL || amqp_socket_open(socket, "127.0.0.1", port) != AMQP_STATUS_OK) {
    fprintf(stderr, "floor server: cannot connect\n");
    return 1;
  }
  if (failed(amqp_login(conn, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 10, AMQP_SASL_METHOD_PLAIN, "guest", "guest"),
             "login"))
    return 1;
  amqp_channel_open(conn, 1);
  if (failed(amqp_get_rpc_reply(conn), "channel.open")) return 1;

  amqp_table_entry_t type;
  type.key = amqp_cstring_bytes("x-queue-type");
  type.value.kind = AMQP_FIELD_KIND_UTF8;
  type.value.value.bytes = amqp_cstring_bytes("classic");
  amqp_table_t arguments = {1, &type};
  amqp_queue_declare(conn, 1, amqp_cstring_bytes(queue), 0, 1, 0, 0, arguments);
  if (failed(amqp_get_rpc_reply(conn), "queue.declare")) return 1;
  amqp_basic_qos(conn, 1, 0, 1, 0);
  if (failed(amqp_get_rpc_reply(conn), "basic.qos")) return 1;
  char tag[300];
  snprintf(tag, sizeof tag, "consumer-%s", queue);
  amqp_basic_consume(conn, 1, amqp_cstring_bytes(queue), amqp_cstring_bytes(tag), 0, 0, 1, amqp_empty_table);
  if (failed(amqp_get_rpc_reply(conn), "basic.consume")) return 1;

  static const char version[] = "v0.1.1\n";
  static const char unknown[] = "unknown action";
  static const char ok[] = "OK";
  static const char error[] = "ERROR";
  for (;;) {
    amqp_envelope_t envelope;
    amqp_maybe_release_buffers(conn);
    if (failed(amqp_consume_message(conn, &envelope, NULL, 0), "consuming")) return 1;
    const amqp_bytes_t body = envelope.message.body;
    const int isVersion = body.len == 7 && memcmp(body.bytes, "version", 7) == 0;
    amqp_basic_properties_t props;
    memset(&props, 0, sizeof props);
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    if (envelope.message.properties._flags & AMQP_BASIC_CORRELATION_ID_FLAG) {
      props._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
      props.correlation_id = envelope.message.properties.correlation_id;
    }
    amqp_bytes_t replyTo = amqp_empty_bytes;
    if (envelope.message.properties._flags & AMQP_BASIC_REPLY_TO_FLAG) replyTo = envelope.message.properties.reply_to;
    amqp_bytes_t reply;
    if (lprQueue != NULL) {
      reply = amqp_cstring_bytes(printJob(lprQueue, body) ? ok : error);
    } else {
      reply.bytes = (void *)(isVersion ? version : unknown);
      reply.len = isVersion ? sizeof version - 1 : sizeof unknown - 1;
    }
    if (amqp_basic_publish(conn, 1, amqp_empty_bytes, replyTo, 0, 0, &props, reply) != AMQP_STATUS_OK ||
        amqp_basic_ack(conn, 1, envelope.delivery_tag, 0) != AMQP_STATUS_OK) {
      fprintf(stderr, "floor server: sending failed\n");
      return 1;
    }
    amqp_destroy_envelope(&envelope);
  }
}
