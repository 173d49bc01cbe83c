#pragma once

#include "gui/Button.h"
#include "gui/Form.h"
#include "gui/FormClass.h"

#include <cstdint>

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
};

template <>
const TFormClass& FormClassOf<TFormPlonderMain>();

extern TFormPlonderMain* FormPlonderMain;
