/* The floor for a one-shot full-screen grab to a BMP file, to compare whole processes against.
 *
 *   plain_grab [-n] FILE        -n: without the fsync, to show what durability costs
 *
 * It does the least such a program can do and still write the same file as `quorvane --full`:
 * one XGetImage of the root window, whose buffer is turned into the BMP's pixel array where it
 * lies (rows swapped bottom-up, the fourth byte of each pixel cleared), the two headers and the
 * pixels in one writev, fsync, exit. No atomic rename, no option parsing, no error text beyond
 * the bare minimum: only 32 bits per pixel, which is what a depth-24 server stores.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

static void put16(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
}

static void put32(unsigned char* p, uint32_t v) {
  put16(p, v & 0xFFFF);
  put16(p + 2, v >> 16);
}

/* Swaps rows a and b, clearing the fourth byte of each pixel on the way; one pass over both. */
static void swap_rows(uint32_t* a, uint32_t* b, int width) {
  for (int x = 0; x < width; ++x) {
    const uint32_t t = a[x];
    a[x] = b[x] & 0x00FFFFFFu;
    b[x] = t & 0x00FFFFFFu;
  }
}

int main(int argc, char** argv) {
  const int sync = !(argc == 3 && strcmp(argv[1], "-n") == 0);
  if (argc != 2 + !sync) {
    fprintf(stderr, "usage: %s [-n] FILE\n", argv[0]);
    return 2;
  }
  const char* path = argv[argc - 1];
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "plain_grab: cannot open display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  const int width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
  XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, (unsigned)width,
                            (unsigned)height, AllPlanes, ZPixmap);
  if (!image || image->bits_per_pixel != 32 || image->bytes_per_line != width * 4 ||
      image->byte_order != LSBFirst) {
    fprintf(stderr, "plain_grab: only 32-bit little-endian images\n");
    return 1;
  }

  for (int top = 0, bottom = height - 1; top < bottom; ++top, --bottom)
    swap_rows((uint32_t*)(image->data + (size_t)top * 4 * (size_t)width),
              (uint32_t*)(image->data + (size_t)bottom * 4 * (size_t)width), width);
  if (height % 2)
    swap_rows((uint32_t*)(image->data + (size_t)(height / 2) * 4 * (size_t)width),
              (uint32_t*)(image->data + (size_t)(height / 2) * 4 * (size_t)width), width);

  const uint32_t imageSize = (uint32_t)width * 4u * (uint32_t)height;
  unsigned char header[54] = {'B', 'M'};
  put32(header + 2, 54 + imageSize);
  put32(header + 10, 54);
  put32(header + 14, 40);
  put32(header + 18, (uint32_t)width);
  put32(header + 22, (uint32_t)height);
  put16(header + 26, 1);
  put16(header + 28, 32);
  put32(header + 34, imageSize);

  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) {
    perror(path);
    return 1;
  }
  struct iovec parts[2] = {{header, sizeof header}, {image->data, imageSize}};
  const ssize_t written = writev(fd, parts, 2);
  if (written != (ssize_t)(sizeof header + imageSize) || (sync && fsync(fd) != 0) ||
      close(fd) != 0) {
    perror(path);
    return 1;
  }
  XDestroyImage(image);
  XCloseDisplay(display);
  return 0;
}
