#pragma once

#include <deviceaccess/connection/IPConnection.h>
#include <deviceaccess/devices/KippelVexa.h>

#include "gui/Button.h"
#include "gui/Form.h"
#include "gui/FormClass.h"
#include "press/BoardPress.h"

#include <cstdint>
#include <memory>

#if !defined(PLONDER_HOST) || !defined(PLONDER_PORT) || !defined(PLONDER_UID)
#error "The build defines PLONDER_HOST, PLONDER_PORT and PLONDER_UID (cmake/BoardSettings.cmake)"
#endif

// Where the device daemon and the board are, as the build was configured (see the README).
// PORT keeps its signed 16-bit type; a port above 32767 wraps here and back when it is passed on
// as unsigned.
inline constexpr const char* HOST = PLONDER_HOST;
inline constexpr int16_t PORT = static_cast<int16_t>(PLONDER_PORT);
inline constexpr const char* UID = PLONDER_UID;

class TFormPlonderMain : public TForm {
public:
    TButton* ButtonAOn = nullptr;
    TButton* ButtonAOff = nullptr;
    TButton* ButtonBOn = nullptr;
    TButton* ButtonBOff = nullptr;
    TButton* ButtonCOn = nullptr;
    TButton* ButtonCOff = nullptr;
    TButton* ButtonDOn = nullptr;
    TButton* ButtonDOff = nullptr;

    void FormCreate(TObject* Sender);
    void ButtonAOnClick(TObject* Sender);
    void ButtonAOffClick(TObject* Sender);
    void ButtonBOnClick(TObject* Sender);
    void ButtonBOffClick(TObject* Sender);
    void ButtonCOnClick(TObject* Sender);
    void ButtonCOffClick(TObject* Sender);
    void ButtonDOnClick(TObject* Sender);
    void ButtonDOffClick(TObject* Sender);

private:
    // Looks at the six lines and, when none is held, presses the line of socket Device ('a' to
    // 'd') together with the Off (State 0) or On (State 1) line for 300 ms, then releases both.
    void Send(char Device, int32_t State);

    // Set once by FormCreate and kept until the process ends.
    std::unique_ptr<deviceaccess::TIPConnection> IPCon;
    std::unique_ptr<deviceaccess::TKippelVexa> IO;
    std::unique_ptr<TBoardPress> Lines;
};

template <>
const TFormClass& FormClassOf<TFormPlonderMain>();

extern TFormPlonderMain* FormPlonderMain;
