/*
 * Checks that the signature text a compiler writes for a function is trimmed to its class and
 * function name. The rows of kCases pair a signature with the expected name, and one test runs
 * them all through TrimFunctionName at run time. A static_assert puts one more signature through
 * the same function at compile time, so the build breaks if it stops being usable in a constant
 * expression. The last test feeds in a name longer than the result can hold and checks that its
 * start survives.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "foundation/qvapplog/FunctionName.h"

namespace
{

using qvapplog::detail::TrimFunctionName;

// Both members only view text. The rows are filled from string literals, which live as long as the
// program, so the table can be constexpr and own nothing.
struct NameCase
{
    std::string_view pretty;  // __PRETTY_FUNCTION__ as the compiler wrote it
    // Enclosing classes stay in the name, as in "Component::Part::Tell", while namespaces,
    // template arguments, parameters and return types go. A lambda is expected under the name of
    // the function it was written in.
    std::string_view name;
};

// Printed by g++ 12 and clang++ 14 for the same functions, one after the
// other.
constexpr NameCase kCases[] = {
    // free function in an unnamed namespace
    {"void qvouter::qvinner::{anonymous}::FreeInUnnamed(int)", "FreeInUnnamed"},
    {"void qvouter::qvinner::(anonymous namespace)::FreeInUnnamed(int)", "FreeInUnnamed"},
    // free function, and a lambda inside it
    {"void qvouter::qvinner::Free(const std::string&)", "Free"},
    {"void qvouter::qvinner::Free(const std::string &)", "Free"},
    {"qvouter::qvinner::Free(const std::string&)::<lambda(int)>", "Free"},
    {"auto qvouter::qvinner::Free(const std::string &)::(anonymous class)::operator()(int) const", "Free"},
    // a template as the return type
    {"std::map<int, std::vector<std::__cxx11::basic_string<wchar_t> > > qvouter::qvinner::FreeTemplateReturn()",
     "FreeTemplateReturn"},
    {"std::map<int, std::vector<std::wstring>> qvouter::qvinner::FreeTemplateReturn()", "FreeTemplateReturn"},
    // member of a class template, and a lambda inside it
    {"std::vector<T> qvouter::qvinner::Holder<T>::Get(const T&) [with T = std::__cxx11::basic_string<wchar_t>]",
     "Holder::Get"},
    {"std::vector<T> qvouter::qvinner::Holder<std::basic_string<wchar_t>>::Get(const T &) [T = "
     "std::basic_string<wchar_t>]",
     "Holder::Get"},
    {"qvouter::qvinner::Holder<std::__cxx11::basic_string<wchar_t> >::Get(const "
     "std::__cxx11::basic_string<wchar_t>&)::<lambda(const std::shared_ptr<std::__cxx11::basic_string<wchar_t> "
     ">&)>",
     "Holder::Get"},
    {"auto qvouter::qvinner::Holder<std::basic_string<wchar_t>>::Get(const std::basic_string<wchar_t> "
     "&)::(anonymous class)::operator()(const std::shared_ptr<T> &) const [T = std::basic_string<wchar_t>]",
     "Holder::Get"},
    // static member template
    {"static U qvouter::qvinner::Holder<T>::Convert(U) [with U = long int; T = int]", "Holder::Convert"},
    {"static U qvouter::qvinner::Holder<int>::Convert(U) [T = int, U = long]", "Holder::Convert"},
    // constructor, destructor, const member
    {"qvouter::qvinner::Component::Component()", "Component::Component"},
    {"qvouter::qvinner::Component::~Component()", "Component::~Component"},
    {"void qvouter::qvinner::Component::Run() const", "Component::Run"},
    // lambdas nested in a member
    {"qvouter::qvinner::Component::Run() const::<lambda(int)>::<lambda()>", "Component::Run"},
    {"auto qvouter::qvinner::Component::Run()::(anonymous class)::operator()(int)::(anonymous "
     "class)::operator()() const",
     "Component::Run"},
    {"qvouter::qvinner::Component::Run() const::<lambda(int)>", "Component::Run"},
    {"auto qvouter::qvinner::Component::Run()::(anonymous class)::operator()(int) const", "Component::Run"},
    // operators
    {"bool qvouter::qvinner::Component::operator()(int) const", "Component::operator()"},
    {"bool qvouter::qvinner::Component::operator<(const qvouter::qvinner::Component&) const", "Component::operator<"},
    {"bool qvouter::qvinner::Component::operator<(const qvouter::qvinner::Component &) const", "Component::operator<"},
    {"qvouter::qvinner::Component& qvouter::qvinner::Component::operator<<(int)", "Component::operator<<"},
    {"qvouter::qvinner::Component &qvouter::qvinner::Component::operator<<(int)", "Component::operator<<"},
    {"qvx::Stream& qvx::Stream::operator>>(int&)", "Stream::operator>>"},
    {"qvx::Stream &qvx::Stream::operator>>(int &)", "Stream::operator>>"},
    {"const qvx::Stream* qvx::Stream::operator->() const", "Stream::operator->"},
    {"const qvx::Stream *qvx::Stream::operator->() const", "Stream::operator->"},
    {"bool qvx::Stream::operator>(const qvx::Stream&) const", "Stream::operator>"},
    {"bool qvx::Stream::operator>(const qvx::Stream &) const", "Stream::operator>"},
    {"qvouter::qvinner::Component::operator bool() const", "Component::operator bool"},
    {"bool qvouter::qvinner::Component::operator bool() const", "Component::operator bool"},
    // pointer and function-type return types, a lambda returned from a static member
    {"static const char* qvx::Stream::Name(std::map<int, int>*)", "Stream::Name"},
    {"static const char *qvx::Stream::Name(std::map<int, int> *)", "Stream::Name"},
    {"static std::function<void(int)> qvouter::qvinner::Component::Make()", "Component::Make"},
    {"static std::function<void (int)> qvouter::qvinner::Component::Make()", "Component::Make"},
    {"qvouter::qvinner::Component::Make()::<lambda(int)>", "Component::Make"},
    {"auto qvouter::qvinner::Component::Make()::(anonymous class)::operator()(int) const", "Component::Make"},
    {"virtual void qvouter::qvinner::Component::Virtual(std::function<void(int)>)", "Component::Virtual"},
    {"virtual void qvouter::qvinner::Component::Virtual(std::function<void (int)>)", "Component::Virtual"},
    // nested class
    {"static void qvouter::qvinner::Component::Part::Tell()", "Component::Part::Tell"},
};

// Take "static U qvouter::qvinner::Holder<T>::Convert(U) [with U = long int; T = int]": the return
// type, both namespaces, "<T>", the parameters and the bracketed list go, and "Holder::Convert" is
// left. The operator rows guard the hard cases, where "<", ">" or "()" belongs to the name and
// must not be taken for a template or parameter list. The namespaces in the table are unnamed or
// lower case and the classes start with a capital, so a row with another naming style would test
// something new.
TEST(LogFunctionName, GccAndClangSpellingsGiveClassAndFunction)
{
    for (const NameCase& c : kCases)
    {
        // The comparison ends within the same expression as the call, so the returned object is
        // still alive while its view is read. The signature is printed on failure because all rows
        // share this one assertion, and EXPECT lets the remaining rows run.
        EXPECT_EQ(TrimFunctionName(c.pretty).View(), c.name) << c.pretty;
    }
}

// The macro computes the name while compiling.
static_assert(TrimFunctionName("void qvx::Stream::Poll() const").View() == "Stream::Poll");

// Covers the limit on the result's length: a name that does not fit loses its end, and the class
// at the front is what a reader of the log keeps.
TEST(LogFunctionName, AnOverlongNameIsCutNotOverrun)
{
    // Trimmed but uncut, the name would have 64 + 2 + 60 = 126 characters. It has to be at least
    // kCapacity - 1 long for the size check to pass, so raising kCapacity beyond 127 means
    // lengthening this text too.
    const std::string_view longName =
        "void qvx::AVeryLongClassNameThatKeepsGoingAndGoingAndGoingAndGoingAndGoing::"
        "AndAVeryLongMethodNameThatKeepsGoingAndGoingAndGoingAndGoing()";
    // Kept in a variable, since the checks below read both its size and its view.
    const auto name = TrimFunctionName(longName);
    // A full name is one character shorter than the capacity. This check is also what gives the
    // next one its force, because an empty view would count as a prefix of anything.
    EXPECT_EQ(name.size, qvapplog::detail::FunctionName::kCapacity - 1);
    // The full name stands on the left, so the cut one must match it from the first character on;
    // a name cut at the front or altered in the middle would fail.
    EXPECT_TRUE(std::string_view("AVeryLongClassNameThatKeepsGoingAndGoingAndGoingAndGoingAndGoing::"
                                 "AndAVeryLongMethodNameThatKeepsGoingAndGoingAndGoingAndGoing")
                    .starts_with(name.View()));
}

}  // namespace
