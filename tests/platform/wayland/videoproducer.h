// The PipeWire video source of the Wayland tests: a small picture of one colour
// with an 8-pixel pointer as cursor metadata.
#pragma once

#include "pipewire_source.h"

#include <QElapsedTimer>
#include <QtTest>

#include <cstring>

namespace testvideo {

const int kWidth = 64, kHeight = 48;
const int kCursorSide = 8;

class Producer : public PipeWireSource
{
public:
    Producer() : PipeWireSource(kWidth, kHeight, kCursorSide) {}
    // Sends one picture of that colour, with the pointer at (x, y) when shown.
    void paint(uint32_t bgrx, int x = 0, int y = 0, bool pointer = false)
    {
        PipeWireSource::paint(bgrx, SourcePointer{pointer, x, y});
    }
};

} // namespace testvideo
