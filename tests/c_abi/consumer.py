"""A Python program that uses the library through its C interface with ctypes, the way a Python
consumer of the shared library would: it seals a secret, opens it, compares the opened bytes in
place with the C interface's constant-time compare (reading them into Python would copy the secret
into Python's heap), destroys it and checks the statuses of a few failures.

Usage: consumer.py PATH_TO_SHARED_LIBRARY
"""
import ctypes
import sys

OK, ERR_NULL_BUFFER, ERR_INVALID_ARGUMENT = 0, 1, 5


class Buffer(ctypes.Structure):
    """orvane_buffer, opaque."""


class Enclave(ctypes.Structure):
    """orvane_enclave, opaque."""


BufferP = ctypes.POINTER(Buffer)
EncP = ctypes.POINTER(Enclave)
Bytes = ctypes.POINTER(ctypes.c_uint8)


def load(path):
    lib = ctypes.CDLL(path)
    sig = {
        "orvane_status_message": (ctypes.c_char_p, [ctypes.c_int]),
        "orvane_error_message": (ctypes.c_char_p, []),
        "orvane_buffer_new": (ctypes.c_int, [ctypes.c_int64, ctypes.POINTER(BufferP)]),
        "orvane_buffer_free": (None, [BufferP]),
        "orvane_buffer_bytes": (ctypes.c_int, [BufferP, ctypes.POINTER(Bytes),
                                               ctypes.POINTER(ctypes.c_size_t)]),
        "orvane_buffer_size": (ctypes.c_int, [BufferP, ctypes.POINTER(ctypes.c_int64)]),
        "orvane_buffer_alive": (ctypes.c_int, [BufferP, ctypes.POINTER(ctypes.c_int)]),
        "orvane_buffer_mutable": (ctypes.c_int, [BufferP, ctypes.POINTER(ctypes.c_int)]),
        "orvane_buffer_destroy": (ctypes.c_int, [BufferP]),
        "orvane_enclave_new": (ctypes.c_int, [Bytes, ctypes.c_size_t, ctypes.POINTER(EncP)]),
        "orvane_enclave_open": (ctypes.c_int, [EncP, ctypes.POINTER(BufferP)]),
        "orvane_enclave_size": (ctypes.c_int, [EncP, ctypes.POINTER(ctypes.c_int64)]),
        "orvane_enclave_free": (None, [EncP]),
        "orvane_bytes_equal": (ctypes.c_int, [Bytes, ctypes.c_size_t, Bytes, ctypes.c_size_t,
                                              ctypes.POINTER(ctypes.c_int)]),
    }
    for name, (restype, argtypes) in sig.items():
        fn = getattr(lib, name)
        fn.restype, fn.argtypes = restype, argtypes
    return lib


def main():
    lib = load(sys.argv[1])

    def check(status, what):
        if status != OK:
            raise SystemExit("python consumer: %s: %d %s"
                             % (what, status, lib.orvane_error_message().decode()))

    def expect(cond, what):
        if not cond:
            raise SystemExit("python consumer: " + what)

    secret = bytes((7 * i + 3) & 0xFF for i in range(32))
    src = (ctypes.c_uint8 * 32).from_buffer_copy(secret)
    enclave = EncP()
    check(lib.orvane_enclave_new(src, 32, ctypes.byref(enclave)), "seal")
    expect(bytes(src) == bytes(32), "the seal left its source unwiped")
    size = ctypes.c_int64()
    check(lib.orvane_enclave_size(enclave, ctypes.byref(size)), "enclave size")
    expect(size.value == 32, "enclave size %d" % size.value)

    plain = BufferP()
    check(lib.orvane_enclave_open(enclave, ctypes.byref(plain)), "open")
    data, length, flag = Bytes(), ctypes.c_size_t(), ctypes.c_int()
    check(lib.orvane_buffer_bytes(plain, ctypes.byref(data), ctypes.byref(length)), "bytes")
    expect(length.value == 32 and bool(data), "view of %d bytes" % length.value)
    check(lib.orvane_buffer_mutable(plain, ctypes.byref(flag)), "mutable")
    expect(flag.value == 0, "an opened buffer is writable")

    # The opened bytes stay where they are: only the expected values are Python's.
    for expected, want in ((secret, 1), (secret[:-1] + bytes([secret[-1] ^ 1]), 0),
                           (secret[:31], 0)):
        other = (ctypes.c_uint8 * len(expected)).from_buffer_copy(expected)
        check(lib.orvane_bytes_equal(data, length, other, len(expected), ctypes.byref(flag)),
              "equal")
        expect(flag.value == want, "compare gave %d, not %d" % (flag.value, want))

    check(lib.orvane_buffer_destroy(plain), "destroy")
    check(lib.orvane_buffer_alive(plain, ctypes.byref(flag)), "alive")
    check(lib.orvane_buffer_bytes(plain, ctypes.byref(data), ctypes.byref(length)), "bytes")
    check(lib.orvane_buffer_size(plain, ctypes.byref(size)), "size")
    expect(flag.value == 0 and not data and length.value == 0 and size.value == 0,
           "a destroyed buffer still shows bytes")
    lib.orvane_buffer_free(plain)
    lib.orvane_enclave_free(enclave)

    # Failures are statuses with messages.
    none = BufferP()
    expect(lib.orvane_buffer_new(0, ctypes.byref(none)) == ERR_NULL_BUFFER and not none,
           "a zero size was not refused")
    expect(lib.orvane_error_message() == lib.orvane_status_message(ERR_NULL_BUFFER)
           and b"ErrNullBuffer" in lib.orvane_error_message(), "wrong message")
    expect(lib.orvane_buffer_bytes(None, ctypes.byref(data), ctypes.byref(length))
           == ERR_INVALID_ARGUMENT, "a null handle was not refused")
    expect(lib.orvane_error_message()
           == b"<orvane> orvane_buffer_bytes: argument `buf` is null", "wrong message")

    print("python consumer: round trip ok")


if __name__ == "__main__":
    main()
