// naming.h - one way to name the cases of a parameterised test, short
// enough that a CTest line fits in 80 columns.
//
//   struct MyCase : voktest::Named { int value; };   // MyCase{{"Short"}, 3}
//   INSTANTIATE_TEST_SUITE_P(, MySuite, ::testing::Values(...), voktest::CaseName());
//
// A case is named by its `name`, a resolution by its interval ("10ms"), a
// number by its digits ("m1" for -1) and a tuple by its parts joined with
// '_'; other types get a NameOf overload beside them. Named cases also
// print as their name, so the framework never dumps their bytes.
#ifndef VOKTIMER_TESTS_SUPPORT_NAMING_H
#define VOKTIMER_TESTS_SUPPORT_NAMING_H

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <utility>

#include <voktimer/voktimer.h>

namespace voktest {

struct Named
{
    const char* name;
};

inline std::ostream& operator<<(std::ostream& out, const Named& c)
{
    return out << c.name;
}

inline std::string NameOf(const Named& c)
{
    return c.name;
}

std::string NameOf(VokTimerResolution res);
std::string NameOf(int number);

template <typename... Parts> std::string NameOf(const std::tuple<Parts...>& parts);

namespace naming_detail {
template <typename Tuple, size_t... I> std::string Join(const Tuple& parts, std::index_sequence<I...>)
{
    std::string name;
    ((name += (I == 0 ? "" : "_") + NameOf(std::get<I>(parts))), ...);
    return name;
}
} // namespace naming_detail

template <typename... Parts> std::string NameOf(const std::tuple<Parts...>& parts)
{
    return naming_detail::Join(parts, std::index_sequence_for<Parts...>{});
}

// The name generator for INSTANTIATE_TEST_SUITE_P.
struct CaseName
{
    template <typename Param> std::string operator()(const ::testing::TestParamInfo<Param>& info) const
    {
        return NameOf(info.param);
    }
};

} // namespace voktest

#endif // VOKTIMER_TESTS_SUPPORT_NAMING_H
