/* A C program outside the project that uses the installed C interface the way a consumer would:
 * it seals a secret, opens it, compares it in place, seals a random key from a buffer and
 * destroys what it made, checking every status. */
#include <orvane/orvane.h>
#include <stdio.h>
#include <string.h>

static int check(int status, const char* what) {
  if (status != ORVANE_OK) {
    fprintf(stderr, "c consumer: %s: %s\n", what, orvane_error_message());
  }
  return status == ORVANE_OK;
}

int main(void) {
  uint8_t secret[16];
  uint8_t expected[16];
  for (int i = 0; i < 16; ++i) secret[i] = (uint8_t)(i * 7);
  memcpy(expected, secret, sizeof expected);

  orvane_enclave* enclave = NULL;
  if (!check(orvane_enclave_new(secret, sizeof secret, &enclave), "seal")) return 10;
  for (size_t i = 0; i < sizeof secret; ++i) {
    if (secret[i] != 0) return 11; /* the seal wipes its source */
  }

  orvane_buffer* plain = NULL;
  if (!check(orvane_enclave_open(enclave, &plain), "open")) return 12;
  const uint8_t* data = NULL;
  size_t len = 0;
  int same = 0;
  if (!check(orvane_buffer_bytes(plain, &data, &len), "bytes")) return 13;
  if (!check(orvane_bytes_equal(data, len, expected, sizeof expected, &same), "equal")) return 14;
  if (!check(orvane_buffer_destroy(plain), "destroy")) return 15;
  orvane_buffer_free(plain);
  orvane_enclave_free(enclave);

  /* A key drawn straight into guarded memory, sealed from there. */
  orvane_buffer* key = NULL;
  orvane_enclave* sealed = NULL;
  int alive = 1;
  int64_t size = 0;
  if (!check(orvane_buffer_new_random(32, &key), "random")) return 16;
  if (!check(orvane_buffer_seal(key, &sealed), "seal buffer")) return 17;
  if (!check(orvane_buffer_alive(key, &alive), "alive") || alive) return 18;
  if (!check(orvane_enclave_size(sealed, &size), "size") || size != 32) return 19;
  orvane_buffer_free(key);
  orvane_enclave_free(sealed);

  /* A failure is a status with a message. */
  orvane_buffer* none = NULL;
  if (orvane_buffer_new(0, &none) != ORVANE_ERR_NULL_BUFFER || none != NULL) return 20;
  if (strcmp(orvane_error_message(), orvane_status_message(ORVANE_ERR_NULL_BUFFER)) != 0) {
    return 21;
  }

  puts(same ? "c consumer: round trip ok" : "c consumer: round trip differs");
  return same ? 0 : 22;
}
