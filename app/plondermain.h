#pragma once

#include "connection/IPConnection.h"
#include "devices/KippelVexa.h"
#include "gui/Button.h"
#include "gui/Form.h"
#include "gui/FormClass.h"

#include <cstdint>
#include <memory>

// Where the device daemon and the board are.
inline constexpr const char* HOST = "localhost";
inline constexpr int16_t PORT = 4223;
inline constexpr const char* UID = "b6E";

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
    // Presses the line of socket Device ('a' to 'd') together with the Off (State 0) or On
    // (State 1) line for 300 ms, then releases both.
    void Send(char Device, int32_t State);

    // Set once by FormCreate and kept until the process ends.
    std::unique_ptr<TIPConnection> IPCon;
    std::unique_ptr<TKippelVexa> IO;
};

template <>
const TFormClass& FormClassOf<TFormPlonderMain>();

extern TFormPlonderMain* FormPlonderMain;
