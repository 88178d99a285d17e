// The statistics schemas as encoded bytes: golden encodings computed by hand
// from the protobuf wire format, and every message read back by protoc
// itself from its schema file.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "StatisticsEvents/PMR/Common/PelmoraMonitoringStartStatistics.pb.h"
#include "StatisticsEvents/QV/Common/GenericCoreDataLite.pb.h"
#include "foundation/testing/HexBytes.h"

namespace
{

namespace pb = statisticsevents::pmr::common;
namespace qv = statisticsevents::qv::common;

// Turns the encoding into unsigned bytes, comparable with what HexBytes gives. A message with no
// field set yields an empty vector.
std::vector<std::uint8_t> Encoded(const google::protobuf::MessageLite& message)
{
    const std::string bytes = message.SerializeAsString();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

TEST(SchemasTest, GoldenEncodings)
{
    pb::PelmoraMonitoringStartStatistics start;
    // Writing through the mutable accessor creates the inner message, which is why outer field 1
    // appears. The varint carries seven bits a byte, lowest first: 1234567 is 7 + 45 * 128 + 75 *
    // 16384, and with the continuation bit on the first two that gives 87 ad 4b.
    start.mutable_generic_core_data()->set_brumlet_id(1234567);
    // Field 1, length 4: field 1 varint 1234567. Every false or zero field
    // is absent.
    EXPECT_EQ(Encoded(start), qvtesting::HexBytes("0a 04 08 87 ad 4b"));

    pb::QVVersionType version;
    // A zero in a repeated field is kept, unlike a zero in a single field: UNDEFINED is the byte
    // 00 in the packed run.
    version.add_working_mode(pb::QVVersionType::UNDEFINED);
    version.add_working_mode(pb::QVVersionType::WORKING_MODE_EDITION_1);
    // One packed field 5 of two varints.
    EXPECT_EQ(Encoded(version), qvtesting::HexBytes("2a 02 00 01"));

    pb::PelmoraGenericCoreData core;
    core.set_time_difference(-60);  // sint32: zigzag 119
    core.set_os(pb::PelmoraGenericCoreData::LIN);
    core.mutable_os_info()->set_os_bits(pb::PelmoraWinOsInfoType::_64Bit);
    core.set_release_type(pb::PelmoraGenericCoreData::FastRing);
    // The bytes follow the field numbers, not the order of the setters: 30 is field 6, 3a field 7
    // with its inner message, 80 01 field 16 and a8 01 field 21. The time difference was set first
    // but comes third, as 77, which is 119.
    EXPECT_EQ(Encoded(core), qvtesting::HexBytes("30 02 3a 02 20 02 80 01 77 a8 01 02"));

    pb::PelmoraMonitoringStartStatistics flags;
    flags.set_has_cpu_check(true);
    flags.set_has_ups_battery_time_check(true);
    flags.set_discovered_printers(300);
    // From field 16 on the tag takes two bytes: 88 02 is 264, field 33 as a varint. The 300 in
    // field 5 is ac 02, 44 + 2 * 128.
    EXPECT_EQ(Encoded(flags), qvtesting::HexBytes("28 ac 02 68 01 88 02 01"));
}

// The schemas as protoc compiled them (the generated classes are lite and
// carry no descriptors).
google::protobuf::FileDescriptorSet SchemaFiles()
{
    std::ifstream file(QV_STATISTICS_DESCRIPTORS, std::ios::binary);
    google::protobuf::FileDescriptorSet set;
    EXPECT_TRUE(set.ParseFromIstream(&file)) << QV_STATISTICS_DESCRIPTORS;
    return set;
}

// protoc reads the bytes with the schema file, prints them as text, and the
// text parses back into the same message.
void ExpectProtocReadsBack(const google::protobuf::MessageLite& message, const std::string& protoFile)
{
    const auto set = SchemaFiles();
    google::protobuf::DescriptorPool pool;
    for (const auto& file : set.file())
    {
        // BuildFile needs a file's imports in the pool already, so the loop relies on the set
        // listing imports before the files that use them.
        ASSERT_NE(pool.BuildFile(file), nullptr) << file.name();
    }
    // The messages depend on the factory and the factory on the pool. Declared in this order, they
    // are destroyed in reverse, and each outlives what uses it.
    google::protobuf::DynamicMessageFactory factory(&pool);
    const auto* descriptor = pool.FindMessageTypeByName(message.GetTypeName());
    ASSERT_NE(descriptor, nullptr) << message.GetTypeName();
    std::unique_ptr<google::protobuf::Message> original(factory.GetPrototype(descriptor)->New());
    ASSERT_TRUE(original->ParseFromString(message.SerializeAsString()));

    // The process id and the message name keep parallel runs and the messages of one run apart.
    const auto folder =
        std::filesystem::temp_directory_path() / ("qvstat-" + std::to_string(::getpid()) + "-" + descriptor->name());
    std::filesystem::create_directories(folder);
    const auto input = folder / "in.bin";
    const auto output = folder / "out.txt";
    {
        // The inner block closes the stream, so all bytes are in the file before protoc opens it.
        std::ofstream file(input, std::ios::binary);
        file << message.SerializeAsString();
    }
    // A protoc that hangs is killed after 60 seconds and fails the exit code check. Its error
    // output goes into the same file, so a complaint is printed if the text does not parse.
    const std::string command = std::string("timeout -s KILL 60 ") + QV_PROTOC + " --decode=" + message.GetTypeName() +
                                " -I " + QV_STATISTICS_PROTO_DIR + " " + protoFile + " < " + input.string() + " > " +
                                output.string() + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream file(output);
    std::stringstream text;
    text << file.rdbuf();
    std::unique_ptr<google::protobuf::Message> decoded(original->New());
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text.str(), decoded.get())) << text.str();
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*original, *decoded)) << text.str();
    // The comparison above is between two dynamic messages; this one ties the decoded text back to
    // the bytes of the generated class.
    EXPECT_EQ(decoded->SerializeAsString(), message.SerializeAsString()) << text.str();
    std::filesystem::remove_all(folder);
}

TEST(SchemasTest, EveryMessageRoundTripsThroughProtoc)
{
    pb::PelmoraMonitoringStartStatistics start;
    // A reference into start: what is set here is encoded as part of start and then again on its
    // own, against its own schema file.
    auto& core = *start.mutable_generic_core_data();
    core.set_brumlet_id(1234567);
    core.mutable_quorvantis_version()->set_major_version(15);
    core.mutable_quorvantis_version()->add_working_mode(pb::QVVersionType::WORKING_MODE_EDITION_1);
    core.mutable_pelmora_version()->set_release(9001);
    core.set_os_language("de");
    core.set_os(pb::PelmoraGenericCoreData::LIN);
    core.mutable_os_info()->set_os_version_major(6);
    core.mutable_os_info()->set_os_readable_version("Debian GNU/Linux 12 (bookworm)");
    core.set_cpu_architecture(pb::PelmoraGenericCoreData::amd64);
    core.set_cpu_num_cores(8);
    core.set_ram_size(17179869184ull);
    core.set_device_model(
        std::string("LENOVO\x1f"
                    "20XW"));
    core.set_time_difference(-330);
    core.set_release_type(pb::PelmoraGenericCoreData::SlowRing);
    start.set_has_disk_space_check(true);
    start.set_has_cpu_check(true);
    start.set_discovered_other_devices(3);
    ExpectProtocReadsBack(start, "StatisticsEvents/PMR/Common/PelmoraMonitoringStartStatistics.proto");
    ExpectProtocReadsBack(core, "StatisticsEvents/PMR/Common/PelmoraGenericCoreData.proto");
    ExpectProtocReadsBack(core.quorvantis_version(), "StatisticsEvents/PMR/Common/QVVersionType.proto");
    ExpectProtocReadsBack(core.os_info(), "StatisticsEvents/PMR/Common/PelmoraWinOsInfoType.proto");

    qv::GenericCoreData generic;
    generic.set_brumlet_id(42);
    generic.set_os(qv::GenericCoreData::FBSD);
    // The explicit length keeps the leading zero byte, at which a plain C string would end. With
    // 0xff, which is not valid UTF-8, it checks that raw bytes survive the text form.
    generic.set_download_source(std::string("\x00\xff", 2));
    generic.mutable_quorvantis_version()->set_version_short_hash("abc123");
    generic.set_userinterface(qv::GenericCoreData::UI_Classic);
    ExpectProtocReadsBack(generic, "StatisticsEvents/QV/Common/GenericCoreData.proto");

    qv::GenericCoreDataLite lite;
    lite.set_build_target(qv::GenericCoreData::x86_64);
    lite.set_is_device_managed_v2(true);
    lite.set_userinterface(qv::GenericCoreDataLite::UI_Classic);
    ExpectProtocReadsBack(lite, "StatisticsEvents/QV/Common/GenericCoreDataLite.proto");

    QvMessageOptions options;
    options.add_identifiers("PMR-MON-STRT-STAT");
    options.add_usage_type(QvMessageOptions::MONITORING);
    options.set_overwrite_retention_days(90);
    ExpectProtocReadsBack(options, "StatisticsEvents/Options.proto");
}

// The options are read with the extensions of Options.proto.
const google::protobuf::DescriptorProto& MessageType(const google::protobuf::FileDescriptorSet& set,
                                                     const std::string& file, const std::string& name)
{
    for (const auto& f : set.file())
    {
        for (const auto& type : f.message_type())
        {
            if (f.name() == file && type.name() == name)
            {
                return type;
            }
        }
    }
    ADD_FAILURE() << file << " has no message " << name;
    return google::protobuf::DescriptorProto::default_instance();
}

TEST(SchemasTest, TheStartStatisticsCarryTheirOptions)
{
    const auto set = SchemaFiles();
    const auto& messageOptions = MessageType(set, "StatisticsEvents/PMR/Common/PelmoraMonitoringStartStatistics.proto",
                                             "PelmoraMonitoringStartStatistics")
                                     .options();
    // Fatal, because the next line reads element 0, which must exist.
    ASSERT_EQ(messageOptions.ExtensionSize(qvOptions), 1);
    EXPECT_EQ(messageOptions.GetExtension(qvOptions, 0).identifiers(0), "PMR-MON-STRT-STAT");
    const auto& core =
        MessageType(set, "StatisticsEvents/PMR/Common/PelmoraGenericCoreData.proto", "PelmoraGenericCoreData");
    EXPECT_TRUE(core.options().GetExtension(import_only));
    const auto brumlet = std::find_if(core.field().begin(), core.field().end(),
                                      [](const auto& field) { return field.name() == "brumlet_id"; });
    // Has to stop the test when the field is missing, since the end iterator must not be
    // dereferenced below.
    ASSERT_NE(brumlet, core.field().end());
    EXPECT_EQ(brumlet->options().GetExtension(fieldOptions).identifier(), QvFieldOptions::DEVICE_ID);
}

}  // namespace
