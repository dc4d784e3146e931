/* A Wayland client for the input tests: one full-screen window that prints
 * every pointer, keyboard and touch event it gets on standard output, a line each:
 *   ready W H           the window is shown at that size
 *   enter X Y | motion X Y | leave
 *   button CODE down|up | axis AXIS VALUE | key CODE down|up | focus in [HELD...] | focus out
 *   touch down ID X Y | touch motion ID X Y | touch up ID
 *   pointer|keyboard|touch here|gone   the seat gained or lost one
 * Coordinates are whole pixels of the window, which covers the output from (0, 0). */
#define _GNU_SOURCE
#include "xdg-shell-client-protocol.h"

#include <wayland-client.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

/* Binds the compositor's globals, opens a full-screen window and then lives in the dispatch loop,
   where listeners turn input events into lines on standard output. State is shared through these
   file-level variables: the registry fills in the globals, the seat's capabilities create and drop
   the input devices, and the configure events set the size and the buffer. The window's role and
   listeners must be in place before the first commit, since that commit brings the configure event
   which draws the window and reports it ready. */
static struct wl_compositor *compositor;
static struct wl_shm *shm;
static struct xdg_wm_base *wm_base;
static struct wl_seat *seat;
static struct wl_pointer *pointer;
static struct wl_keyboard *keyboard;
static struct wl_touch *touch;
static struct wl_surface *surface;
static struct wl_buffer *buffer;
/* width and height stay 0 until the compositor names a size; the buffer_ pair records what the
   current buffer was made for, so a change of size can be noticed. */
static int width, height, buffer_width, buffer_height;
static int running = 1, shown;

/* Makes a buffer of one solid colour in shared memory, or returns NULL if the memory cannot be
   had. The caller owns the result. */
static struct wl_buffer *make_buffer(int w, int h)
{
    /* Four bytes a pixel with no padding: 640 by 480 gives a stride of 2560 and a size of 1228800
       bytes. */
    const int stride = w * 4, size = stride * h;
    int fd = memfd_create("pointer-client", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, size) < 0)
        return NULL;
    uint32_t *pixels = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) {
        close(fd);
        return NULL;
    }
    /* XRGB8888 ignores the top byte, so the window is opaque whatever it holds. */
    for (int i = 0; i < w * h; ++i)
        pixels[i] = 0xff305070;
    /* The descriptor still refers to the memory, so the pixels outlive this mapping. */
    munmap(pixels, size);
    struct wl_shm_pool *pool = wl_shm_create_pool(shm, fd, size);
    struct wl_buffer *b = wl_shm_pool_create_buffer(pool, 0, w, h, stride, WL_SHM_FORMAT_XRGB8888);
    /* The buffer keeps the pool's memory alive, and libwayland duplicated the descriptor when it
       queued the request, so both can go now. */
    wl_shm_pool_destroy(pool);
    close(fd);
    return b;
}

/* A client that leaves pings unanswered may be treated as hung by the compositor. */
static void wm_ping(void *data, struct xdg_wm_base *base, uint32_t serial)
{
    (void)data;
    xdg_wm_base_pong(base, serial);
}
static const struct xdg_wm_base_listener wm_listener = {wm_ping};

/* Only stores the size; the drawing waits for the xdg_surface configure that closes the sequence.
   A size of 0 leaves the choice to the client, so the previous values are kept. */
static void toplevel_configure(void *data, struct xdg_toplevel *t, int32_t w, int32_t h, struct wl_array *states)
{
    (void)data, (void)t, (void)states;
    if (w > 0 && h > 0) {
        width = w;
        height = h;
    }
}
static void toplevel_close(void *data, struct xdg_toplevel *t)
{
    (void)data, (void)t;
    running = 0;
}
/* Bound at version 1: the later events never come. */
static const struct xdg_toplevel_listener toplevel_listener = {toplevel_configure, toplevel_close, NULL, NULL};

static void surface_configure(void *data, struct xdg_surface *s, uint32_t serial)
{
    (void)data;
    /* The acknowledgement must come before the commit below, which then counts as the answer to
       this configure. */
    xdg_surface_ack_configure(s, serial);
    /* Both sizes are set together, so the fallback gives either the compositor's size or a full
       640 by 480, not a mix. */
    const int w = width > 0 ? width : 640, h = height > 0 ? height : 480;
    /* A configure that only changes states, such as activation, reuses the buffer. */
    if (!buffer || w != buffer_width || h != buffer_height) {
        if (buffer)
            wl_buffer_destroy(buffer);
        buffer = make_buffer(w, h);
        if (!buffer) {
            fprintf(stderr, "no shared-memory buffer\n");
            exit(1);
        }
        buffer_width = w;
        buffer_height = h;
    }
    wl_surface_attach(surface, buffer, 0, 0);
    wl_surface_damage(surface, 0, 0, w, h);
    wl_surface_commit(surface);
    /* Ready is printed once, and only for a size the compositor gave. A first configure of 0 by 0
       draws 640 by 480 silently; a following 1920 by 1080 prints "ready 1920 1080". Later resizes
       redraw without a line. */
    if (!shown && width > 0) {
        shown = 1;
        printf("ready %d %d\n", w, h);
    }
}
static const struct xdg_surface_listener surface_listener = {surface_configure};

/* Positions are 24.8 fixed point and the conversion drops the fraction: a raw 3264 is 12.75 and
   prints as 12. */
static void pointer_enter(void *d, struct wl_pointer *p, uint32_t serial, struct wl_surface *s, wl_fixed_t x, wl_fixed_t y)
{
    (void)d, (void)p, (void)serial, (void)s;
    printf("enter %d %d\n", wl_fixed_to_int(x), wl_fixed_to_int(y));
}
static void pointer_leave(void *d, struct wl_pointer *p, uint32_t serial, struct wl_surface *s)
{
    (void)d, (void)p, (void)serial, (void)s;
    printf("leave\n");
}
static void pointer_motion(void *d, struct wl_pointer *p, uint32_t time, wl_fixed_t x, wl_fixed_t y)
{
    (void)d, (void)p, (void)time;
    printf("motion %d %d\n", wl_fixed_to_int(x), wl_fixed_to_int(y));
}
/* The code is the Linux input event code, not an X11 button number: the left button is 272. */
static void pointer_button(void *d, struct wl_pointer *p, uint32_t serial, uint32_t time, uint32_t button, uint32_t state)
{
    (void)d, (void)p, (void)serial, (void)time;
    printf("button %u %s\n", button, state == WL_POINTER_BUTTON_STATE_PRESSED ? "down" : "up");
}
/* Axis 0 is vertical and 1 horizontal. The value loses its fraction, so a scroll step smaller than
   one prints as 0. */
static void pointer_axis(void *d, struct wl_pointer *p, uint32_t time, uint32_t axis, wl_fixed_t value)
{
    (void)d, (void)p, (void)time;
    printf("axis %u %d\n", axis, wl_fixed_to_int(value));
}
/* The empty handlers are needed: libwayland aborts the program when an event arrives whose
   listener entry is NULL. */
static void pointer_frame(void *d, struct wl_pointer *p) { (void)d, (void)p; }
static void pointer_axis_source(void *d, struct wl_pointer *p, uint32_t source) { (void)d, (void)p, (void)source; }
static void pointer_axis_stop(void *d, struct wl_pointer *p, uint32_t time, uint32_t axis)
{
    (void)d, (void)p, (void)time, (void)axis;
}
static void pointer_axis_discrete(void *d, struct wl_pointer *p, uint32_t axis, int32_t discrete)
{
    (void)d, (void)p, (void)axis, (void)discrete;
}
/* The NULL entry belongs to an event newer than version 5, the version the seat and so its pointer
   are bound at. */
static const struct wl_pointer_listener pointer_listener = {pointer_enter, pointer_leave, pointer_motion,
                                                            pointer_button, pointer_axis, pointer_frame,
                                                            pointer_axis_source, pointer_axis_stop,
                                                            pointer_axis_discrete, NULL};

/* The descriptor belongs to the client, so it is closed or each new keymap would leak one. Keys
   are printed as raw codes and need no keymap. */
static void keyboard_keymap(void *d, struct wl_keyboard *k, uint32_t format, int32_t fd, uint32_t size)
{
    (void)d, (void)k, (void)format, (void)size;
    close(fd);
}
/* Keys already down when focus arrives are listed here and get no key event of their own: with 42
   and 30 held the line is "focus in 42 30", with none just "focus in". */
static void keyboard_enter(void *d, struct wl_keyboard *k, uint32_t serial, struct wl_surface *s, struct wl_array *keys)
{
    (void)d, (void)k, (void)serial, (void)s;
    printf("focus in");
    const uint32_t *held;
    wl_array_for_each(held, keys)
        printf(" %u", *held);
    printf("\n");
}
static void keyboard_leave(void *d, struct wl_keyboard *k, uint32_t serial, struct wl_surface *s)
{
    (void)d, (void)k, (void)serial, (void)s;
    printf("focus out\n");
}
/* Codes are Linux input codes without the offset of 8 that X11 adds. Repeating is left to clients
   and not done here, so a held key prints a single "down". */
static void keyboard_key(void *d, struct wl_keyboard *k, uint32_t serial, uint32_t time, uint32_t key, uint32_t state)
{
    (void)d, (void)k, (void)serial, (void)time;
    printf("key %u %s\n", key, state == WL_KEYBOARD_KEY_STATE_PRESSED ? "down" : "up");
}
static void keyboard_modifiers(void *d, struct wl_keyboard *k, uint32_t serial, uint32_t depressed, uint32_t latched,
                               uint32_t locked, uint32_t group)
{
    (void)d, (void)k, (void)serial, (void)depressed, (void)latched, (void)locked, (void)group;
}
static void keyboard_repeat(void *d, struct wl_keyboard *k, int32_t rate, int32_t delay)
{
    (void)d, (void)k, (void)rate, (void)delay;
}
static const struct wl_keyboard_listener keyboard_listener = {keyboard_keymap, keyboard_enter, keyboard_leave,
                                                              keyboard_key, keyboard_modifiers, keyboard_repeat};

/* The id tells simultaneous fingers apart and may be used again once that finger is up. */
static void touch_down(void *d, struct wl_touch *t, uint32_t serial, uint32_t time, struct wl_surface *s, int32_t id,
                       wl_fixed_t x, wl_fixed_t y)
{
    (void)d, (void)t, (void)serial, (void)time, (void)s;
    printf("touch down %d %d %d\n", id, wl_fixed_to_int(x), wl_fixed_to_int(y));
}
/* The protocol gives no position here; the last down or motion with this id holds it. */
static void touch_up(void *d, struct wl_touch *t, uint32_t serial, uint32_t time, int32_t id)
{
    (void)d, (void)t, (void)serial, (void)time;
    printf("touch up %d\n", id);
}
static void touch_motion(void *d, struct wl_touch *t, uint32_t time, int32_t id, wl_fixed_t x, wl_fixed_t y)
{
    (void)d, (void)t, (void)time;
    printf("touch motion %d %d %d\n", id, wl_fixed_to_int(x), wl_fixed_to_int(y));
}
static void touch_frame(void *d, struct wl_touch *t) { (void)d, (void)t; }
/* The compositor has taken over the touch sequence. The event carries no id because it ends all
   the active points, and no "touch up" follows for them. */
static void touch_cancel(void *d, struct wl_touch *t)
{
    (void)d, (void)t;
    printf("touch cancel\n");
}
/* Shape and orientation events begin with version 6 of wl_touch, above the version bound here. */
static void touch_shape(void *d, struct wl_touch *t, int32_t id, wl_fixed_t major, wl_fixed_t minor)
{
    (void)d, (void)t, (void)id, (void)major, (void)minor;
}
static void touch_orientation(void *d, struct wl_touch *t, int32_t id, wl_fixed_t orientation)
{
    (void)d, (void)t, (void)id, (void)orientation;
}
static const struct wl_touch_listener touch_listener = {touch_down,  touch_up,    touch_motion,     touch_frame,
                                                        touch_cancel, touch_shape, touch_orientation};

/* caps is the full set the seat has now, not a change, so each device is compared with its pointer
   and unchanged ones print nothing. Going from 3 to 2 prints "pointer gone" and leaves the
   keyboard alone. */
static void seat_capabilities(void *d, struct wl_seat *s, uint32_t caps)
{
    (void)d;
    /* A desktop without a mouse or keyboard of its own has them only while a remote
     * session's device exists: the seat loses the capability when the last one goes,
     * the old object stays silent for good, and a new one is needed when it comes back. */
    if ((caps & WL_SEAT_CAPABILITY_POINTER) && !pointer) {
        pointer = wl_seat_get_pointer(s);
        wl_pointer_add_listener(pointer, &pointer_listener, NULL);
        printf("pointer here\n");
    } else if (!(caps & WL_SEAT_CAPABILITY_POINTER) && pointer) {
        /* Release also tells the compositor to drop its side of the object. Clearing the variable
           is what lets a returning device be created again. */
        wl_pointer_release(pointer);
        pointer = NULL;
        printf("pointer gone\n");
    }
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !keyboard) {
        keyboard = wl_seat_get_keyboard(s);
        wl_keyboard_add_listener(keyboard, &keyboard_listener, NULL);
        printf("keyboard here\n");
    } else if (!(caps & WL_SEAT_CAPABILITY_KEYBOARD) && keyboard) {
        wl_keyboard_release(keyboard);
        keyboard = NULL;
        printf("keyboard gone\n");
    }
    if ((caps & WL_SEAT_CAPABILITY_TOUCH) && !touch) {
        touch = wl_seat_get_touch(s);
        wl_touch_add_listener(touch, &touch_listener, NULL);
        printf("touch here\n");
    } else if (!(caps & WL_SEAT_CAPABILITY_TOUCH) && touch) {
        wl_touch_release(touch);
        touch = NULL;
        printf("touch gone\n");
    }
}
static void seat_name(void *d, struct wl_seat *s, const char *name) { (void)d, (void)s, (void)name; }
static const struct wl_seat_listener seat_listener = {seat_capabilities, seat_name};

/* Called for each global the compositor announces. Interfaces not listed here are passed over, and
   of several seats only the first is used. */
static void global(void *d, struct wl_registry *r, uint32_t name, const char *interface, uint32_t version)
{
    (void)d, (void)version;
    if (strcmp(interface, wl_compositor_interface.name) == 0)
        compositor = wl_registry_bind(r, name, &wl_compositor_interface, 4);
    else if (strcmp(interface, wl_shm_interface.name) == 0)
        shm = wl_registry_bind(r, name, &wl_shm_interface, 1);
    else if (strcmp(interface, xdg_wm_base_interface.name) == 0) {
        wm_base = wl_registry_bind(r, name, &xdg_wm_base_interface, 1);
        xdg_wm_base_add_listener(wm_base, &wm_listener, NULL);
    } else if (strcmp(interface, wl_seat_interface.name) == 0 && !seat) {
        /* The version chosen here carries over to the pointer, keyboard and touch objects, and so
           decides which events their listeners must handle. */
        seat = wl_registry_bind(r, name, &wl_seat_interface, 5);
        wl_seat_add_listener(seat, &seat_listener, NULL);
    }
}
/* Devices that go away are noticed through the seat's capabilities instead. */
static void global_remove(void *d, struct wl_registry *r, uint32_t name) { (void)d, (void)r, (void)name; }
static const struct wl_registry_listener registry_listener = {global, global_remove};

int main(void)
{
    /* Output to a pipe would otherwise be held back until a large buffer fills, and a program
       reading the events would wait for lines already printed. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    struct wl_display *display = wl_display_connect(NULL);
    if (!display) {
        fprintf(stderr, "no Wayland display\n");
        return 1;
    }
    struct wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, NULL);
    /* Waits until the announcements of the globals have been handled, so the check below sees what
       was bound. The seat's capabilities may arrive later, in the main loop. */
    wl_display_roundtrip(display);
    if (!compositor || !shm || !wm_base || !seat) {
        fprintf(stderr, "the compositor lacks wl_compositor, wl_shm, xdg_wm_base or wl_seat\n");
        return 1;
    }
    surface = wl_compositor_create_surface(compositor);
    struct xdg_surface *xsurface = xdg_wm_base_get_xdg_surface(wm_base, surface);
    xdg_surface_add_listener(xsurface, &surface_listener, NULL);
    struct xdg_toplevel *toplevel = xdg_surface_get_toplevel(xsurface);
    xdg_toplevel_add_listener(toplevel, &toplevel_listener, NULL);
    xdg_toplevel_set_title(toplevel, "pointer client");
    xdg_toplevel_set_fullscreen(toplevel, NULL);
    /* This commit has no buffer on purpose: it asks for the first configure, and attaching a
       buffer before that is a protocol error. */
    wl_surface_commit(surface);
    /* Dispatch sends queued requests, waits for events and runs the listeners. The loop ends when
       the window is closed or the connection fails, and the exit status is 0 in both cases. */
    while (running && wl_display_dispatch(display) != -1) {
    }
    wl_display_disconnect(display);
    return 0;
}
